#pragma once

// The JSON-RPC side of one AHP connection: the handler its peer hands every incoming call and
// notification to, with the method table.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ahp/connections.h"
#include "ahp/server.h"
#include "rpc/peer.h"

namespace kavrel::daemon {

// Every reply goes through the peer and the connection's gate (`hold`): what a frame held back
// (the actions after a snapshot it answers with) follows its reply, and a notification
// releases what it held.
class AhpConnectionHandler final : public rpc::Handler {
  public:
    AhpConnectionHandler(std::shared_ptr<AhpServer> server, std::uint64_t connection,
                         std::shared_ptr<rpc::Peer> peer, AhpOutgoing::Gate hold)
        : server_(std::move(server)),
          connection_(connection),
          peer_(std::move(peer)),
          hold_(std::move(hold)) {}

    boost::asio::awaitable<void> on_request(rpc::RpcRequest request) override;
    boost::asio::awaitable<void> on_notification(rpc::RpcNotification notification) override;
    void on_unreadable(std::string_view reader_text) override;

  private:
    // The call's outcome, or nothing when it was handed to a task of its own that answers.
    boost::asio::awaitable<std::optional<Result<json::Value, rpc::RpcError>>> route(
        std::string_view method, json::Value params, std::optional<rpc::RequestId> id);

    std::shared_ptr<AhpServer> server_;
    std::uint64_t connection_;
    std::shared_ptr<rpc::Peer> peer_;
    AhpOutgoing::Gate hold_;
};

void log_failed_call(std::string_view method, const rpc::RpcError& error);

}  // namespace kavrel::daemon
