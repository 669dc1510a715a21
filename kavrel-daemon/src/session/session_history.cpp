// The saved conversations on disk, and pages of an open session's older messages.

#include <algorithm>

#include "home/transcripts.h"
#include "runtime/blocking_job.h"
#include "session/registry_access.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "state/daemon_state.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<std::vector<wire::PersistedSessionSummary>> DaemonSessionService::session_history(
    State state, std::optional<std::string> cwd, std::optional<std::uint64_t> limit) {
    // An absent limit gives 50, 0 gives 1 and 500 gives 200.
    const std::uint64_t effective = std::clamp<std::uint64_t>(limit.value_or(50), 1, 200);
    // The job owns copies of the home and the folder, since it runs on the blocking executor.
    auto job = [home = state->home, cwd = std::move(cwd), effective] {
        return home::list_sessions_for_cwd(home, cwd, effective);
    };
    auto listed = co_await runtime::run_blocking_job(state->blocking_executor, std::move(job));
    // A failed listing is answered as an empty one; the caller gets no error.
    if (!listed) co_return std::vector<wire::PersistedSessionSummary>();
    co_return std::move(listed).value();
}

SessionResult<wire::HistoryPageResponse> DaemonSessionService::session_history_page(
    State state, wire::HistoryPageRequest request) {
    // The shared pointer keeps the bus alive through the wait below, even if the session is closed
    // meanwhile.
    std::shared_ptr<SessionBus> bus = co_await find_session(*state, request.session_id);
    if (!bus) co_return fail(rpc::unknown_session(request.session_id));
    // The default page is 100 messages; a given limit goes to the bus as it is.
    co_return co_await bus->history_page(request.before_index, request.limit.value_or(100));
}

}  // namespace kavrel::daemon
