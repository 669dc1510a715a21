/*
 * Builds the endpoint's shared state; create returns it already owned by a shared_ptr, which
 * shared_from_this needs.
 */
#include "ahp/server.h"

#include "base/clock.h"
#include "projection/root.h"

namespace kavrel::daemon {

AhpServer::AhpServer(std::shared_ptr<DaemonState> daemon_state, AhpEndpointSettings endpoint)
    : daemon(std::move(daemon_state)),
      settings(std::move(endpoint)),
      action_log(initial_server_seq(now_epoch_ms())) {
    // No guard is needed: nobody else can reach the object during construction.
    sessions_.root_channel_state = ahp::root_state(0, {});
}

std::shared_ptr<AhpServer> AhpServer::create(std::shared_ptr<DaemonState> daemon,
                                             AhpEndpointSettings settings) {
    return std::make_shared<AhpServer>(std::move(daemon), std::move(settings));
}

}  // namespace kavrel::daemon
