// The bus operations of the session service, and its construction.

#include "session/session_service.h"

#include "session/registry_access.h"
#include "session_bus/session_bus.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

// Nothing is returned when no session has the id. Otherwise the epoch and sequence number go to
// the bus unchanged, and the bus decides what the attachment holds.
asio::awaitable<std::optional<BusAttachment>> DaemonSessionService::attach(
    State state, std::string session_id, std::optional<std::string> last_epoch,
    std::optional<std::uint64_t> after_seq) {
    std::shared_ptr<SessionBus> bus = co_await find_session(*state, std::move(session_id));
    if (!bus) co_return std::nullopt;
    co_return co_await bus->attach(std::move(last_epoch), after_seq);
}

// Two levels of answer: an empty optional means no such session, while a bool inside it is the
// bus's own answer about the approval. Callers must test the optional before reading the bool.
asio::awaitable<std::optional<bool>> DaemonSessionService::resolve_approval(State state,
                                                                            std::string session_id,
                                                                            std::string request_id,
                                                                            std::string decision) {
    std::shared_ptr<SessionBus> bus = co_await find_session(*state, std::move(session_id));
    if (!bus) co_return std::nullopt;
    co_return co_await bus->resolve_approval(std::move(request_id), std::move(decision));
}

// An unknown session ends here with nothing, before any bus is asked about the request id.
asio::awaitable<std::optional<wire::PendingApproval>> DaemonSessionService::pending_approval(
    State state, std::string session_id, std::string request_id) {
    std::shared_ptr<SessionBus> bus = co_await find_session(*state, std::move(session_id));
    if (!bus) co_return std::nullopt;
    co_return co_await bus->pending_approval(std::move(request_id));
}

// Takes no daemon state, because each handler receives it as an argument; callers see the result
// through the SessionService interface.
std::shared_ptr<SessionService> make_session_service() {
    return std::make_shared<DaemonSessionService>();
}

}  // namespace kavrel::daemon
