/*
 * Creating a session goes in stages: the params are checked, the folder's trust is settled, the
 * wanted channel is noted, the session service starts the session, and following it gives the
 * projection that takes the active client. The sessions' guard is taken anew at each stage and not
 * held over a co_await, so what an earlier stage saw may have changed by the next. Disposal first
 * resolves the channel under that guard, then lets the daemon's registry decide whether the
 * session may go. Only after the registry has dropped it are the projection, its channels and its
 * subscriptions taken out and the root channel's readers told.
 */
#include "ahp/create_session.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "ahp/errors.h"
#include "ahp/follow.h"
#include "ahp/listing.h"
#include "ahp/params.h"
#include "json/record.h"
#include "projection/settings.h"
#include "projection/uris.h"
#include "session/service.h"
#include "session_bus/session_bus.h"
#include "transport/request_errors.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The answer to a no, to a question left unanswered and to a yes that could not be recorded; only
// the log tells the last one apart.
inline constexpr std::string_view kNotTrusted =
    "This folder is not trusted. Trust it in the kavrel app or CLI, then try again.";

// createSession's params. A provider that is not a string is ignored, as is a config that is
// not an object; only the first of the working directories is used. An activeClient is taken
// whatever it is, null included.
struct CreateSessionParams {
    Lenient<std::string> channel;
    Lenient<std::string> provider;
    Lenient<json::Array> workingDirectories;
    Lenient<json::Value> config;
    Lenient<json::Value> activeClient;
};

constexpr auto describe_json(json::Of<CreateSessionParams>) {
    using R = CreateSessionParams;
    // The quoted names are the keys clients send, so changing one changes the protocol and not
    // just this struct.
    return json::record<R>("CreateSessionParams",                                       //
                           json::member("channel", &R::channel),                        //
                           json::member("provider", &R::provider),                      //
                           json::member("workingDirectories", &R::workingDirectories),  //
                           json::member("config", &R::config),                          //
                           json::member("activeClient", &R::activeClient));
}

// Recognises the daemon's own duplicate by the `reason` in the error's data, not by code or
// message. Data that is missing or no object, or a reason that is no string, counts as some other
// failure.
bool reports_existing_session(const rpc::RpcError& error) {
    if (!error.data || !error.data->is_object()) return false;
    const json::Value* reason = error.data->as_object().find("reason");
    return reason && reason->is_string() &&
           reason->as_string() == rpc::reason::session_already_exists;
}

// Asks the creating connection whether it trusts the folder; a yes only for "trusted": true.
asio::awaitable<bool> ask_workspace_trust(AhpServer& server, rpc::Peer& peer,
                                          std::uint64_t connection, std::string workspace) {
    json::Object params;
    params.insert("workspace", std::move(workspace));
    auto call = peer.start_call("vscode/requestWorkspaceTrust", std::move(params));
    bool trusted = false;
    // Without a call there is nothing to wait for, and the answer stays no.
    if (call) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(server.settings.trust_time_limit);
        // Index 0 is the client's reply, index 1 the time limit; the one that loses is cancelled.
        // as_tuple hands the timer's cancellation back as a value, where it would otherwise be
        // thrown.
        auto woke =
            co_await (call->reply() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) {
            const rpc::CallOutcome& reply = std::get<0>(woke);
            // An error reply, as from a client that does not know the method, is a no.
            if (reply) {
                const json::Value* flag =
                    reply->is_object() ? reply->as_object().find("trusted") : nullptr;
                // The flag must be a JSON boolean: {"trusted": 1} and {"trusted": "true"} are both
                // a no.
                trusted = flag && flag->is_bool() && flag->as_bool();
            }
        }
    }
    spdlog::info("ahp: trust prompt answered conn={} trusted={}", connection, trusted);
    co_return trusted;
}

}  // namespace

// The shared pointers are held by value, so server and peer last through the suspensions even if
// the connection ends meanwhile. `connection` is only an id and is looked up again when it is
// needed.
asio::awaitable<Result<json::Value, rpc::RpcError>> ahp_create_session(
    std::shared_ptr<AhpServer> server, std::shared_ptr<rpc::Peer> peer, std::uint64_t connection,
    json::Value params) {
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    const auto given = lenient_params<CreateSessionParams>(params);
    if (!given.channel.value) co_return fail(ahp_error::required("channel"));
    // Refers into `given`, which lives in the coroutine's frame, so it stays valid across the
    // co_awaits below.
    const std::string& channel = *given.channel.value;
    std::optional<std::string> session_id = ahp::parse_session_channel(channel);
    if (!session_id) {
        co_return fail(ahp_error::invalid_params(
            "channel must be <scheme>:/<id> with an id of letters, digits, - and _"));
    }
    // ahp-chat:/a1 fits the form asked for above, but chat URIs share the channel index with
    // session URIs, so the scheme must be turned away separately.
    if (channel.starts_with("ahp-chat:")) {
        co_return fail(ahp_error::invalid_params("session channel uses a reserved URI scheme"));
    }
    if (const auto& provider = given.provider.value; provider && *provider != "kavrel") {
        co_return fail(ahp_error::unknown_provider(*provider));
    }
    std::optional<std::string> first_directory;
    if (const auto& list = given.workingDirectories.value;
        list && !list->empty() && list->front().is_string()) {
        first_directory = list->front().as_string();
    }
    auto workspace = working_directories_required(std::move(first_directory));
    if (!workspace) co_return fail(std::move(workspace).error());
    // From here there are two forms of the directory: the client is asked about `*workspace`,
    // while the daemon checks, trusts and opens `*folder`.
    auto folder = working_directory_uri_error(ahp::working_directory_path(*workspace));
    if (!folder) co_return fail(std::move(folder).error());
    {
        std::error_code ec;
        // The overload with an error_code does not throw: a path that cannot be examined gives
        // false and gets the same refusal as a missing folder or a plain file.
        if (!std::filesystem::is_directory(*folder, ec)) {
            co_return fail(ahp_error::invalid_params("the working directory does not exist"));
        }
    }
    ahp::SessionConfigValues config;
    if (const auto& values = given.config.value; values && values->is_object()) {
        // A refused setting ends the call here, before the user is asked about trust and before
        // anything has started. Without a config object the default values stay.
        auto checked = ahp::apply_config_change(values->as_object(), ahp_thinking_levels(*server));
        if (!checked) co_return fail(ahp_error::invalid_params(checked.error()));
        config = *checked;
    }

    Workspaces* workspaces = daemon->workspaces.get();
    bool trusted_already = false;
    // Without a workspace service no folder counts as trusted beforehand.
    if (workspaces != nullptr) trusted_already = co_await workspaces->trust_status(*folder);
    if (!trusted_already) {
        bool yes = co_await ask_workspace_trust(*server, *peer, connection, *workspace);
        // A yes holds only once it is recorded, so without a service, or when recording fails, it
        // turns into a no and no session starts.
        if (yes && workspaces == nullptr) {
            spdlog::warn("ahp: could not record trust error=no workspace service");
            yes = false;
        } else if (yes) {
            auto recorded = co_await workspaces->trust_set(*folder, true);
            if (!recorded) {
                spdlog::warn("ahp: could not record trust error={}", recorded.error().display());
                yes = false;
            }
        }
        if (!yes) co_return fail(ahp_error::refused(std::string(kNotTrusted)));
    }

    const bool free = server->with_sessions([&](SessionsHold& s) {
        // Both keys are tested because channels with different schemes can carry one id: while
        // a:/s1 is followed, b:/s1 is a new channel, but its id s1 is taken.
        if (s.sessions.channel_index.contains(channel) ||
            s.sessions.projections.contains(*session_id)) {
            return false;
        }
        // Noted before the service runs, since the accept loop follows added sessions too and may
        // reach this one before this coroutine resumes.
        s.sessions.requested_channels[*session_id] = channel;
        return true;
    });
    if (!free) co_return fail(ahp_error::session_exists());

    wire::CreateSessionRequest request;
    request.cwd = *folder;
    // The channel's id becomes the session's own: a:/s1 starts session s1.
    request.session_id = *session_id;
    request.permission_mode = config.permission_mode;
    auto created = co_await daemon->session_service->session_create(daemon, std::move(request));
    if (!created) {
        // The note is taken back, so that it does not linger for a session that was not started.
        server->with_sessions(
            [&](SessionsHold& s) { s.sessions.requested_channels.erase(*session_id); });
        // The daemon may know a session that has no projection here, which the test above cannot
        // see. The client gets the same error for both.
        if (reports_existing_session(created.error())) {
            co_return fail(ahp_error::session_exists());
        }
        // The daemon's code and message go to the log only; the client is pointed to it.
        spdlog::warn("ahp: createSession failed code={} message={}", created.error().code,
                     created.error().message);
        co_return fail(
            ahp_error::internal_error("The agent could not start. See the kavrel daemon log."));
    }
    if (config.thinking_level) {
        auto set = co_await daemon->session_service->session_set_thinking_level(
            daemon, *session_id, *config.thinking_level);
        // The session is already running, so a refused level is logged and creation still
        // succeeds.
        if (!set) {
            spdlog::warn("ahp: thinking level refused code={} message={}", set.error().code,
                         set.error().message);
        }
    }
    // Awaited here rather than left to the accept loop, so that the active client below finds the
    // projection and the reply comes after it.
    co_await follow_session(server, *session_id);

    if (const auto& active = given.activeClient.value) {
        const json::Value& record = *active;
        server->with_sessions([&](SessionsHold& s) {
            ahp::SessionProjection* p = s.projection(*session_id);
            // The session may have gone during the wait; its active client is then dropped and the
            // call still succeeds.
            if (p == nullptr) return;
            // The id is copied out under the connections' guard, which is taken inside the
            // sessions' guard, as in disposal; taking them the other way round could deadlock. A
            // connection that has gone gives an empty id.
            const std::string client_id = s.connections.with_connection(
                connection, [](const AhpConnection* c) { return c ? c->client_id : ""; });
            auto set = p->set_active_client(record, client_id);
            if (!set) {
                spdlog::warn("ahp: createSession activeClient ignored reason={}", set.error());
                return;
            }
            // Sent while the guard is held, so that actions leave in the order in which the
            // projections changed.
            s.broadcast_actions(std::move(*set));
        });
    }
    co_return json::Value();
}

asio::awaitable<Result<json::Value, rpc::RpcError>> ahp_dispose_session(AhpServer& server,
                                                                        json::Value params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) co_return fail(std::move(channel).error());
    const std::optional<std::string> session_id =
        server.with_sessions([&](SessionsHold& s) -> std::optional<std::string> {
            auto indexed = s.sessions.channel_index.find(*channel);
            if (indexed == s.sessions.channel_index.end()) return std::nullopt;
            const ahp::SessionProjection* p = s.projection(indexed->second);
            // The index leads from chat channels to the session as well. Only the session's own
            // URI may dispose of it; its chat channel is answered as unknown.
            if (p == nullptr || p->session_uri != *channel) return std::nullopt;
            return indexed->second;
        });
    if (!session_id) co_return fail(ahp_error::unknown_session(*channel));

    {
        // Held from the lookup through the snapshot to the erase, so that nobody can fetch the
        // session from the registry in between. The block releases it before the sessions' guard
        // is taken.
        auto registry = co_await server.daemon->sessions.lock();
        auto found = registry->find(*session_id);
        if (found == registry->end()) {
            co_return fail(ahp_error::session_gone(*session_id));
        }
        std::shared_ptr<SessionBus> bus = found->second.bus;
        const wire::SessionStateSnapshot state = co_await bus->snapshot();
        // Idle alone is not enough: a session between two turns is idle too, but has committed
        // messages.
        const bool unused = state.session_meta.status == wire::SessionStatus::idle &&
                            state.committed_messages.empty() && !state.in_flight_assistant &&
                            state.running_tools.empty() && state.active_tool_calls.empty() &&
                            state.pending_approvals.empty();
        // One receiver on the bus is allowed for; a second means somebody else is listening.
        if (!unused || bus->receiver_count() > 1) {
            co_return fail(ahp_error::refused(
                "kavrel keeps a session that has messages or that another client uses"));
        }
        registry->erase(found);
    }

    server.with_sessions([&](SessionsHold& s) {
        FollowedSessions& followed = s.sessions;
        auto found = followed.projections.find(*session_id);
        // The projection may have been removed during the waits. Nothing is announced then, and
        // the call still succeeds.
        if (found == followed.projections.end()) return;
        // A copy, because the subscriptions are compared with it after the projection is erased.
        const std::string session_uri = found->second.session_uri;
        followed.channel_index.erase(session_uri);
        // Read through `found`, so this must come before the projection's erase.
        followed.channel_index.erase(found->second.chat_uri);
        followed.projections.erase(found);
        followed.published_summaries.erase(*session_id);
        server.pending_turns.close_actions(*session_id);
        // Cleared on every connection, not just the caller's: a subscription left behind would
        // receive the actions of a later session under the same channel.
        s.connections.with_all([&](std::map<std::uint64_t, AhpConnection>& connections) {
            for (auto& [id, c] : connections) {
                std::erase_if(c.subscriptions, [&](const std::string& subscribed) {
                    return channel_belongs_to_session(subscribed, session_uri, *session_id);
                });
            }
        });
        json::Object active;
        active.insert("type", std::string("root/activeSessionsChanged"));
        // Counted after the erase: of three followed sessions, 2 are reported.
        active.insert("activeSessions", followed.projections.size());
        s.apply_root_action(std::move(active));
        json::Object removed;
        removed.insert("channel", std::string(kRootChannel));
        removed.insert("session", *channel);
        s.broadcast_root_notification("root/sessionRemoved", std::move(removed));
    });
    spdlog::info("ahp: disposed an unused session session={}", *session_id);
    co_return json::Value();
}

}  // namespace kavrel::daemon
