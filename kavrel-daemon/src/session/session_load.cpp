// Reopening a saved session under its id.

#include <filesystem>
#include <system_error>

#include "home/home.h"
#include "home/transcripts.h"
#include "runtime/blocking_job.h"
#include "session/registry_access.h"
#include "session/session_common.h"
#include "session/session_engine.h"
#include "session/session_open.h"
#include "session/session_service.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "workspace/resolve_path.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// The error code overload reports a failed check as false instead of throwing, so an unreadable
// path counts as no folder.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The saved folder when it still exists, else the request's (trimmed) when it exists, else
// whichever text there is, else the daemon's own folder; then made canonical.
std::string choose_load_folder(const std::optional<wire::PersistedSessionSummary>& header,
                               const std::optional<std::string>& requested) {
    // Trimmed for the existence test, so " /new " can match the folder "/new".
    const std::string trimmed =
        requested ? std::string(text::trim_white_space(*requested)) : std::string();
    std::string chosen;
    if (header && is_directory(header->cwd)) {
        chosen = header->cwd;
    } else if (is_directory(trimmed)) {
        chosen = trimmed;
    } else if (header) {
        // Neither folder exists, and the saved text wins: with "/old" saved and "/new" requested,
        // both gone, the result comes from "/old".
        chosen = header->cwd;
    } else if (requested) {
        chosen = *requested;
    } else {
        std::error_code ec;
        std::filesystem::path current = std::filesystem::current_path(ec);
        // With no header and no request the daemon's working folder is used, or "." when even that
        // cannot be read.
        chosen = ec ? std::string(".") : current.string();
    }
    return canonical_folder_text(chosen);
}

// Engine and folder come from the running session's meta, so the reply describes what is open even
// where the request asked for something else.
wire::LoadSessionResponse already_open(const DaemonState& state, std::string session_id,
                                       const wire::SessionMeta& meta) {
    wire::LoadSessionResponse response;
    response.session_id = std::move(session_id);
    response.daemon_epoch = state.daemon_epoch;
    response.engine = meta.engine;
    response.cwd = meta.cwd;
    response.already_open = true;
    return response;
}

}  // namespace

// Answers from the registry when the id is already open; otherwise picks a folder, then an engine,
// and hands both to open_and_register. Nothing is started until the id and the engine name have
// been accepted.
SessionResult<wire::LoadSessionResponse> DaemonSessionService::session_load(
    State state, wire::LoadSessionRequest request) {
    std::string session_id(text::trim_white_space(request.session_id));
    // Tested apart from the check below, which also refuses an empty id, so that this case gets
    // its own message.
    if (session_id.empty()) {
        co_return fail(rpc::rpc_error(rpc::code::invalid_params, "session_id must not be empty"));
    }
    // The id names the transcript to read and, for a worker, the file it writes.
    if (unsafe_session_id(session_id)) co_return fail(invalid_session_id());
    // An open session is returned as it stands: the request's folder, engine and permission mode
    // are not applied to it.
    if (std::shared_ptr<SessionBus> open = co_await find_session(*state, session_id)) {
        wire::SessionMeta meta = co_await open->meta();
        co_return already_open(*state, std::move(session_id), meta);
    }

    // The transcript lookup and the folder checks touch the disk, so they run as a blocking job.
    // The captures are copies, because the id and the request's folder are needed again
    // afterwards.
    auto folder_job = [home = state->home, session_id, cwd = request.cwd] {
        return choose_load_folder(home::find_session_summary(home, session_id), cwd);
    };
    auto folder =
        co_await runtime::run_blocking_job(state->blocking_executor, std::move(folder_job));
    // A failed lookup counts as no saved header.
    std::string cwd =
        folder ? std::move(folder).value() : choose_load_folder(std::nullopt, request.cwd);

    // The choice rests on the request and the daemon's default; the saved summary is not consulted
    // for it.
    auto engine_choice = resolve_session_engine(*state, request.engine);
    if (!engine_choice) co_return fail(std::move(engine_choice).error());

    SessionOpening opening;
    opening.session_id = session_id;
    opening.cwd = std::move(cwd);
    opening.engine = std::move(engine_choice).value();
    opening.permission_mode = std::move(request.permission_mode);
    // Makes the opening step bring the saved conversation back: a mock session has its transcript
    // published on the bus, a worker is told to reload.
    opening.load = true;
    // Copied now because the opening is moved away in the next statement.
    const std::string engine_name = opening.engine.name;
    auto opened = co_await open_and_register(state, std::move(opening));
    if (!opened) co_return fail(std::move(opened).error());
    // The engine may have moved the session to the folder it reports.
    wire::SessionMeta meta = co_await opened->bus->meta();
    // Another opener can register the same id while this one waits for its engine. The meta read
    // above is then that session's, and the reply says so.
    if (opened->already_open) co_return already_open(*state, std::move(session_id), meta);

    wire::LoadSessionResponse response;
    response.session_id = std::move(session_id);
    response.daemon_epoch = state->daemon_epoch;
    response.engine = engine_name;
    response.cwd = std::move(meta.cwd);
    response.already_open = false;
    co_return response;
}

}  // namespace kavrel::daemon
