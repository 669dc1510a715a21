#include "client_bridge/kavrel_native_client.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "client_bridge/native_client_bodies.h"
#include "codec/config_documents.h"
#include "codec/js_args.h"
#include "host/args.h"

namespace kavrel::wuvm::client_bridge {

namespace {

using host::Args;
using host::CallContext;
using host::Returned;
using host::TaskFactory;
using host::Value;

constexpr std::string_view kName = "KavrelNativeClient";

constexpr host::TypeIdentity identity() {
    return {0x6b617672656c2d77, 0x4e6174436c69656e};
}
std::string_view type_name() {
    return "kavrel_wuvm::client_bridge::KavrelNativeClient";
}

HostResult<Cell> self(CallContext& call) {
    return host::receiver<NativeClientState>(call, kKavrelNativeClient);
}

// ---- Argument conversion: one Args member per parameter, in parameter order ----

template <class F>
struct Converted;
template <class T>
struct Converted<HostResult<T> (Args::*)(std::size_t)> {
    using type = T;
};
template <auto F>
using converted_t = typename Converted<decltype(F)>::type;

template <auto... Fs, std::size_t... I>
HostResult<std::tuple<converted_t<Fs>...>> convert(CallContext& call, std::index_sequence<I...>) {
    Args args(call);
    std::optional<host::HostError> refused;
    [[maybe_unused]] auto one = [&]<auto F>(std::size_t i)->converted_t<F> {
        if (refused) return {};
        auto v = (args.*F)(i);
        if (!v) {
            refused = std::move(v).error();
            return {};
        }
        return std::move(v).value();
    };
    // A braced list runs its elements in order, so the first refused argument is the one told.
    std::tuple<converted_t<Fs>...> values{one.template operator()<Fs>(I)...};
    if (refused) return fail(std::move(*refused));
    return values;
}

template <auto... Fs>
HostResult<std::tuple<converted_t<Fs>...>> convert(CallContext& call) {
    return convert<Fs...>(call, std::index_sequence_for<decltype(Fs)...>{});
}

// A Promise member: the receiver first, then the arguments; `make` gets the cell and the
// converted values and gives the task factory.
template <auto... Fs, class Make>
HostResult<Returned> promise_member(CallContext& call, Make make) {
    auto cell = self(call);
    if (!cell) return fail(std::move(cell).error());
    auto args = convert<Fs...>(call);
    if (!args) return fail(std::move(args).error());
    return Returned(std::apply(
        [&](auto&&... v) -> TaskFactory { return make(std::move(*cell), std::move(v)...); },
        std::move(*args)));
}

// A member on the common road whose client task takes the converted values as they are.
template <auto... Fs, class Task, class Write>
HostResult<Returned> request_member(CallContext& call, Task task, Write write) {
    return promise_member<Fs...>(call, [task, write](Cell cell, auto... v) {
        return road_factory(
            std::move(cell),
            [task, v...](Client c) mutable { return ready(holding(c, task(*c, std::move(v)...))); },
            write);
    });
}

constexpr auto T = &Args::text;
constexpr auto OT = &Args::optional_text;
constexpr auto B = &Args::boolean;
constexpr auto OB = &Args::optional_boolean;
constexpr auto U32 = &Args::u32;
constexpr auto OU32 = &Args::optional_u32;
constexpr auto OU64 = &Args::optional_u64;

using client::DaemonClient;

// A text given and not blank.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
    if (text && client::codec::is_blank(*text)) return std::nullopt;
    return text;
}

// A JSON-text argument read on the UI thread; its reader's message is the rejection.
template <class R, class Parsed, class Task>
Work<R> parsed(Result<Parsed, json::ReadError> p, Task task) {
    if (!p) return fail(std::move(p).error().text());
    return task(std::move(*p));
}

// ---- Plain members ----

template <bool Exclusive, class Body>
HostResult<Returned> with_state(CallContext& call, Body&& body) {
    auto cell = self(call);
    if (!cell) return fail(std::move(cell).error());
    if constexpr (Exclusive) {
        auto state = (*cell)->borrow_mut();
        if (!state) return fail(std::move(state).error());
        return Returned(body(**state));
    } else {
        auto state = (*cell)->borrow();
        if (!state) return fail(std::move(state).error());
        return Returned(body(**state));
    }
}

HostResult<Returned> construct(CallContext&) {
    auto cell = std::make_shared<NativeClientCell>(kName, NativeClientState{});
    return Returned(Value(host::Instance{std::move(cell), &kKavrelNativeClient}));
}

HostResult<Returned> connected(CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.client != nullptr); });
}

HostResult<Returned> daemon_epoch(CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.daemon_epoch); });
}

HostResult<Returned> engine_default(CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.engine_default); });
}

HostResult<Returned> on_event(CallContext& call) {
    auto listener = Args(call).function(0);
    if (!listener) return fail(std::move(listener).error());
    return with_state<true>(call, [&](NativeClientState& s) {
        s.listeners.push_back(call.hold_function(listener->index));
        return Value(host::Undefined{});
    });
}

HostResult<Returned> disconnect(CallContext& call) {
    return with_state<true>(call,
                            [](NativeClientState& s) { return Value(s.take_client() != nullptr); });
}

HostResult<Returned> shutdown_sync(CallContext& call) {
    return with_state<true>(
        call, [](NativeClientState& s) { return Value(shutdown_for_app_exit_sync(s)); });
}

HostResult<Returned> session_snapshot(CallContext& call) {
    auto id = Args(call).text(0);
    if (!id) return fail(std::move(id).error());
    return with_state<false>(call, [&](const NativeClientState& s) {
        auto text = session_snapshot_text(s, *id);
        return text ? Value(std::move(*text)) : Value(host::Null{});
    });
}

// ---- Connect, attach and the stops ----

template <bool ForceDrain>
HostResult<Returned> connect(CallContext& call) {
    return promise_member<OT, OT, OB, OT, OU32, OB>(
        call, [](Cell cell, auto home, auto binary, auto mock, auto name, auto idle, auto tolv) {
            ConnectArgs args{std::move(home), std::move(binary), mock, std::move(name), idle, tolv};
            return TaskFactory(
                [cell = std::move(cell), args = std::move(args)](host::Host& h) mutable {
                    return connect_native_client(h, std::move(cell), std::move(args), ForceDrain);
                });
        });
}

HostResult<Returned> attach(CallContext& call) {
    return promise_member<T, OT, OU64>(call, [](Cell cell, std::string id, auto epoch, auto seq) {
        return TaskFactory([cell = std::move(cell), id = std::move(id),
                            from = ResumePoint{std::move(epoch), seq}](host::Host& h) mutable {
            return attach_session(h, std::move(cell), std::move(id), std::move(from));
        });
    });
}

HostResult<Returned> shutdown(CallContext& call) {
    return promise_member<OB>(call, [](Cell cell, std::optional<bool> force) {
        return TaskFactory([cell = std::move(cell), force](host::Host& h) mutable {
            return shutdown_for_app_exit(h, std::move(cell), force.value_or(false));
        });
    });
}

HostResult<Returned> stop_for_update(CallContext& call) {
    return promise_member<OT, OB>(call, [](Cell cell, auto home, std::optional<bool> force) {
        return TaskFactory(
            [cell = std::move(cell), home = std::move(home), force](host::Host& h) mutable {
                return stop_daemon_for_update(h, std::move(cell), std::move(home),
                                              force.value_or(false));
            });
    });
}

HostResult<Returned> status(CallContext& call) {
    return request_member<>(
        call, [](DaemonClient& c) { return c.status(); }, json_text);
}

HostResult<Returned> drain_and_restart(CallContext& call) {
    return request_member<OB>(
        call,
        [](DaemonClient& c, std::optional<bool> f) {
            return c.drain_and_restart(f.value_or(false));
        },
        json_text);
}

// ---- Turns, steering, approvals and session settings ----

HostResult<Returned> set_permission_mode(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string mode) {
            return c.set_permission_mode(std::move(id), std::move(mode));
        },
        plain_text);
}

HostResult<Returned> set_thinking_level(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string level) {
            return c.set_thinking_level(std::move(id), std::move(level));
        },
        plain_text);
}

HostResult<Returned> set_model(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string model) {
            return c.set_model(std::move(id), std::move(model));
        },
        plain_text);
}

HostResult<Returned> prompt(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string text) {
            return c.prompt(std::move(id), std::move(text));
        },
        plain_text);
}

// Rule A: an attachment text that is blank is no attachments at all.
Result<std::vector<wire::PromptAttachment>, json::ReadError> attachments(const std::string& json) {
    if (client::codec::is_blank(json)) return std::vector<wire::PromptAttachment>{};
    return client::codec::prompt_attachments_from_json_text(json);
}

HostResult<Returned> prompt_with_attachments(CallContext& call) {
    using R = Result<std::string, client::ClientError>;
    return promise_member<T, T, T>(call, [](Cell cell, std::string id, std::string text,
                                            std::string json) {
        return road_factory(
            std::move(cell),
            [id, text, json](Client c) mutable {
                return parsed<R>(attachments(json), [&](std::vector<wire::PromptAttachment> list) {
                    return ready(
                        holding(c, c->prompt(std::move(id), std::move(text), std::move(list))));
                });
            },
            plain_text);
    });
}

HostResult<Returned> cancel(CallContext& call) {
    return request_member<T>(
        call, [](DaemonClient& c, std::string id) { return c.cancel(std::move(id)); }, always_true);
}

wire::SteerRequest steer_request(std::string id, std::string steer_id, std::string text,
                                 std::vector<wire::PromptAttachment> list = {}) {
    wire::SteerRequest r;
    r.session_id = std::move(id);
    r.steer_id = std::move(steer_id);
    r.text = std::move(text);
    r.attachments = std::move(list);
    return r;
}

HostResult<Returned> steer(CallContext& call) {
    return request_member<T, T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string steer_id, std::string text) {
            return c.steer(steer_request(std::move(id), std::move(steer_id), std::move(text)));
        },
        json_text);
}

HostResult<Returned> steer_with_attachments(CallContext& call) {
    using R = Result<wire::SteerResponse, client::ClientError>;
    return promise_member<T, T, T, T>(call, [](Cell cell, std::string id, std::string steer_id,
                                               std::string text, std::string json) {
        return road_factory(
            std::move(cell),
            [id, steer_id, text, json](Client c) mutable {
                return parsed<R>(attachments(json), [&](std::vector<wire::PromptAttachment> list) {
                    return ready(
                        holding(c, c->steer(steer_request(std::move(id), std::move(steer_id),
                                                          std::move(text), std::move(list)))));
                });
            },
            json_text);
    });
}

HostResult<Returned> ask_btw(CallContext& call) {
    using R = Result<wire::BtwResponse, client::ClientError>;
    return promise_member<T, T, T, OT>(
        call, [](Cell cell, std::string id, std::string btw_id, std::string text,
                 std::optional<std::string> history) {
            return road_factory(
                std::move(cell),
                [id, btw_id, text, history](Client c) mutable {
                    Result<std::vector<json::Value>, json::ReadError> values =
                        std::vector<json::Value>{};
                    if (history && !client::codec::is_blank(*history)) {
                        values = client::codec::json_values_from_json_text(*history);
                    }
                    return parsed<R>(std::move(values), [&](std::vector<json::Value> list) {
                        wire::BtwRequest r;
                        r.session_id = std::move(id);
                        r.btw_id = std::move(btw_id);
                        r.text = std::move(text);
                        r.history = std::move(list);
                        return ready(holding(c, c->ask_btw(std::move(r))));
                    });
                },
                json_text);
        });
}

HostResult<Returned> cancel_btw(CallContext& call) {
    return request_member<T, OT>(
        call,
        [](DaemonClient& c, std::string id, std::optional<std::string> btw_id) {
            wire::BtwCancelRequest r;
            r.session_id = std::move(id);
            r.btw_id = std::move(btw_id);
            return c.cancel_btw(std::move(r));
        },
        boolean);
}

HostResult<Returned> respond_approval(CallContext& call) {
    return request_member<T, T, T>(
        call,
        [](DaemonClient& c, std::string id, std::string request_id, std::string decision) {
            wire::ApprovalRespondRequest r;
            r.session_id = std::move(id);
            r.request_id = std::move(request_id);
            r.decision = std::move(decision);
            return c.respond_approval(std::move(r));
        },
        json_text);
}

HostResult<Returned> compact_session(CallContext& call) {
    return request_member<T, OT>(
        call,
        [](DaemonClient& c, std::string id, std::optional<std::string> instructions) {
            wire::CompactSessionRequest r;
            r.session_id = std::move(id);
            r.instructions = std::move(instructions);
            return c.compact_session(std::move(r));
        },
        plain_text);
}

HostResult<Returned> session_context(CallContext& call) {
    return request_member<T, OT>(
        call,
        [](DaemonClient& c, std::string id, std::optional<std::string> count) {
            wire::SessionContextRequest r;
            r.session_id = std::move(id);
            r.count = std::move(count);
            return c.session_context(std::move(r));
        },
        json_text);
}

// ---- Session lifecycle and history ----

HostResult<Returned> list_sessions(CallContext& call) {
    return request_member<>(
        call, [](DaemonClient& c) { return c.list_sessions(); }, json_text);
}

HostResult<Returned> list_session_history(CallContext& call) {
    return request_member<OT, OU32>(
        call,
        [](DaemonClient& c, std::optional<std::string> cwd, std::optional<std::uint32_t> limit) {
            wire::ListSessionHistoryRequest r;
            r.cwd = trimmed(cwd);
            r.limit = limit;
            return c.list_session_history(std::move(r));
        },
        json_text);
}

HostResult<Returned> load_session(CallContext& call) {
    return request_member<T, OT, OT>(
        call,
        [](DaemonClient& c, std::string id, std::optional<std::string> cwd,
           std::optional<std::string> mode) {
            wire::LoadSessionRequest r;
            r.session_id = std::move(id);
            r.cwd = trimmed(cwd);
            r.permission_mode = std::move(mode);
            return c.load_session(std::move(r));
        },
        json_text);
}

wire::CreateSessionRequest create_request(std::string cwd, std::optional<std::string> id,
                                          std::optional<std::string> engine,
                                          std::optional<std::string> mode) {
    wire::CreateSessionRequest r;
    r.cwd = std::move(cwd);
    r.session_id = std::move(id);
    r.engine = std::move(engine);
    r.permission_mode = std::move(mode);
    return r;
}

HostResult<Returned> create_session(CallContext& call) {
    return request_member<T, OT, OT, OT>(
        call,
        [](DaemonClient& c, std::string cwd, auto id, auto engine, auto mode) {
            return c.create_session(
                create_request(std::move(cwd), std::move(id), std::move(engine), std::move(mode)));
        },
        json_text);
}

HostResult<Returned> create_session_ext(CallContext& call) {
    return request_member<T, OT, OT, OT, OT, OT>(
        call,
        [](DaemonClient& c, std::string cwd, auto id, auto engine, auto mode, auto root,
           auto worktree) {
            wire::CreateSessionRequest r =
                create_request(std::move(cwd), std::move(id), std::move(engine), std::move(mode));
            r.workspace_root = std::move(root);
            r.worktree_path = std::move(worktree);
            return c.create_session(std::move(r));
        },
        json_text);
}

HostResult<Returned> history_page(CallContext& call) {
    return request_member<T, U32, OU32>(
        call,
        [](DaemonClient& c, std::string id, std::uint32_t before,
           std::optional<std::uint32_t> limit) {
            wire::HistoryPageRequest r;
            r.session_id = std::move(id);
            r.before_index = before;
            r.limit = limit;
            return c.history_page(std::move(r));
        },
        json_text);
}

// Close and delete end the bridge's knowledge of the session on every answer.
struct ForgetThen {
    Cell cell;
    std::string session_id;

    HostResult<Value> operator()(bool flag) const {
        auto state = cell->borrow_mut();
        if (!state) return fail(rejection(std::move(state).error().text));
        (*state)->forget_session(session_id);
        return Value(flag);
    }
};

template <auto Op>
HostResult<Returned> end_session(CallContext& call) {
    return promise_member<T>(call, [](Cell cell, std::string id) {
        ForgetThen write{cell, id};
        return road_factory(
            std::move(cell),
            [id](Client c) mutable { return ready(holding(c, ((*c).*Op)(std::move(id)))); },
            std::move(write));
    });
}

// ---- Workspaces, git and hand-off ----

HostResult<Returned> workspace_register(CallContext& call) {
    return request_member<T>(
        call, [](DaemonClient& c, std::string p) { return c.workspace_register(std::move(p)); },
        json_text);
}
HostResult<Returned> workspace_list(CallContext& call) {
    return request_member<>(
        call, [](DaemonClient& c) { return c.workspace_list(); }, json_text);
}
HostResult<Returned> workspace_remove(CallContext& call) {
    return request_member<T>(
        call, [](DaemonClient& c, std::string p) { return c.workspace_remove(std::move(p)); },
        boolean);
}
HostResult<Returned> workspace_trust_status(CallContext& call) {
    return request_member<T>(
        call, [](DaemonClient& c, std::string p) { return c.workspace_trust_status(std::move(p)); },
        boolean);
}
HostResult<Returned> workspace_trust_set(CallContext& call) {
    return request_member<T, B>(
        call,
        [](DaemonClient& c, std::string p, bool trusted) {
            return c.workspace_trust_set(std::move(p), trusted);
        },
        boolean);
}
HostResult<Returned> workspace_git_status(CallContext& call) {
    return request_member<T>(
        call, [](DaemonClient& c, std::string p) { return c.workspace_git_status(std::move(p)); },
        json_text);
}
HostResult<Returned> workspace_git_diff(CallContext& call) {
    return request_member<T, OB>(
        call,
        [](DaemonClient& c, std::string p, std::optional<bool> staged) {
            return c.workspace_git_diff(std::move(p), staged.value_or(false));
        },
        plain_text);
}
HostResult<Returned> workspace_worktree_list(CallContext& call) {
    return request_member<T>(
        call,
        [](DaemonClient& c, std::string p) { return c.workspace_worktree_list(std::move(p)); },
        json_text);
}
HostResult<Returned> workspace_worktree_create(CallContext& call) {
    return request_member<T, T, T>(
        call,
        [](DaemonClient& c, std::string p, std::string worktree, std::string branch) {
            return c.workspace_worktree_create(std::move(p), std::move(worktree),
                                               std::move(branch));
        },
        json_text);
}
HostResult<Returned> workspace_worktree_remove(CallContext& call) {
    return request_member<T, T, OB>(
        call,
        [](DaemonClient& c, std::string p, std::string worktree, std::optional<bool> force) {
            return c.workspace_worktree_remove(std::move(p), std::move(worktree),
                                               force.value_or(false));
        },
        always_true);
}

// Stage, unstage and revert read their list of paths strictly.
template <auto Op>
HostResult<Returned> workspace_paths(CallContext& call) {
    using R = Result<void, client::ClientError>;
    return promise_member<T, T>(call, [](Cell cell, std::string p, std::string json) {
        return road_factory(
            std::move(cell),
            [p, json](Client c) mutable {
                return parsed<R>(
                    client::codec::string_list_from_json_text(json),
                    [&](std::vector<std::string> paths) {
                        return ready(holding(c, ((*c).*Op)(std::move(p), std::move(paths))));
                    });
            },
            always_true);
    });
}

HostResult<Returned> workspace_revert(CallContext& call) {
    using R = Result<void, client::ClientError>;
    return promise_member<T, T, OB>(call, [](Cell cell, std::string p, std::string json,
                                             std::optional<bool> untracked) {
        return road_factory(
            std::move(cell),
            [p, json, untracked](Client c) mutable {
                return parsed<R>(client::codec::string_list_from_json_text(json),
                                 [&](std::vector<std::string> files) {
                                     wire::WorkspaceRevertRequest r;
                                     r.path = std::move(p);
                                     r.files = std::move(files);
                                     r.include_untracked = untracked.value_or(false);
                                     return ready(holding(c, c->workspace_revert(std::move(r))));
                                 });
            },
            always_true);
    });
}

HostResult<Returned> workspace_commit(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string p, std::string message) {
            return c.workspace_commit(std::move(p), std::move(message));
        },
        plain_text);
}
HostResult<Returned> workspace_push(CallContext& call) {
    return request_member<T, OT, OT>(
        call,
        [](DaemonClient& c, std::string p, auto remote, auto branch) {
            return c.workspace_push(std::move(p), std::move(remote), std::move(branch));
        },
        plain_text);
}
HostResult<Returned> workspace_create_pr(CallContext& call) {
    return request_member<T, T, OT, OT, OB>(
        call,
        [](DaemonClient& c, std::string p, std::string title, auto body, auto base,
           std::optional<bool> draft) {
            wire::WorkspaceCreatePrRequest r;
            r.path = std::move(p);
            r.title = std::move(title);
            r.body = std::move(body).value_or("");
            r.base = unless_blank(std::move(base));
            r.draft = draft.value_or(false);
            return c.workspace_create_pr(std::move(r));
        },
        json_text);
}
HostResult<Returned> workspace_worktree_merge(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string p, std::string branch) {
            return c.workspace_worktree_merge(std::move(p), std::move(branch));
        },
        plain_text);
}
HostResult<Returned> workspace_list_files(CallContext& call) {
    return request_member<T, OT, OU32>(
        call,
        [](DaemonClient& c, std::string p, auto query, std::optional<std::uint32_t> limit) {
            wire::WorkspaceListFilesRequest r;
            r.path = std::move(p);
            r.query = std::move(query);
            r.limit = limit;
            return c.workspace_list_files(std::move(r));
        },
        json_text);
}
HostResult<Returned> handoff_open(CallContext& call) {
    return request_member<T, T, OT, OT, OU32>(
        call,
        [](DaemonClient& c, std::string p, std::string target, auto ide, auto file,
           std::optional<std::uint32_t> line) {
            wire::HandoffOpenRequest r;
            r.path = std::move(p);
            r.target = std::move(target);
            r.ide = unless_blank(std::move(ide));
            r.file = unless_blank(std::move(file));
            r.line = line;
            return c.handoff_open(std::move(r));
        },
        boolean);
}

// ---- Configuration ----

HostResult<Returned> config_get(CallContext& call) {
    return request_member<>(
        call, [](DaemonClient& c) { return c.config_get(); }, json_text);
}

HostResult<Returned> config_update(CallContext& call) {
    using R = Result<wire::AgentConfigDocument, client::ClientError>;
    return promise_member<T>(call, [](Cell cell, std::string json) {
        return road_factory(
            std::move(cell),
            [json](Client c) mutable {
                return parsed<R>(client::codec::agent_config_update_from_json_text(json),
                                 [&](wire::AgentConfigUpdateRequest patch) {
                                     return ready(holding(c, c->config_update(std::move(patch))));
                                 });
            },
            json_text);
    });
}

HostResult<Returned> config_secret_set(CallContext& call) {
    return request_member<T, T>(
        call,
        [](DaemonClient& c, std::string name, std::string value) {
            return c.config_secret_set(std::move(name), std::move(value));
        },
        json_text);
}
HostResult<Returned> config_secret_delete(CallContext& call) {
    return request_member<T>(
        call,
        [](DaemonClient& c, std::string name) { return c.config_secret_delete(std::move(name)); },
        always_true);
}
HostResult<Returned> config_mcp_list(CallContext& call) {
    return request_member<>(
        call, [](DaemonClient& c) { return c.config_mcp_list(); }, json_text);
}
HostResult<Returned> config_mcp_save(CallContext& call) {
    using R = Result<std::vector<wire::McpServerConfig>, client::ClientError>;
    return promise_member<T>(call, [](Cell cell, std::string json) {
        return road_factory(
            std::move(cell),
            [json](Client c) mutable {
                return parsed<R>(
                    client::codec::mcp_servers_from_json_text(json),
                    [&](std::vector<wire::McpServerConfig> servers) {
                        return ready(holding(c, c->config_mcp_save(std::move(servers))));
                    });
            },
            json_text);
    });
}
HostResult<Returned> config_skills_list(CallContext& call) {
    return request_member<OT>(
        call,
        [](DaemonClient& c, std::optional<std::string> cwd) {
            return c.config_skills_list(std::move(cwd));
        },
        json_text);
}
HostResult<Returned> config_skills_update(CallContext& call) {
    using R = Result<wire::SkillsConfigSummary, client::ClientError>;
    return promise_member<T>(call, [](Cell cell, std::string json) {
        return road_factory(
            std::move(cell),
            [json](Client c) mutable {
                return parsed<R>(
                    client::codec::skills_config_from_json_text(json),
                    [&](wire::SkillsConfigSummary skills) {
                        return ready(holding(c, c->config_skills_update(std::move(skills))));
                    });
            },
            json_text);
    });
}

// ---- The member table ----

using host::MemberEntry;
using host::MemberForm;
using host::MemberKind;
using host::ParamSpec;

void own_class(std::vector<const host::ClassDescriptor*>& out) {
    out.push_back(&kKavrelNativeClient);
}

constexpr ParamSpec kListener[] = {{"listener", "", false}};
constexpr ParamSpec kConnect[] = {
    {"home", "", true},       {"daemonBinary", "", true},    {"mockEngine", "", true},
    {"clientName", "", true}, {"idleTimeoutSecs", "", true}, {"tolvUseMock", "", true}};
constexpr ParamSpec kForce[] = {{"force", "", true}};
constexpr ParamSpec kStopForUpdate[] = {{"home", "", true}, {"force", "", true}};
constexpr ParamSpec kSessionMode[] = {{"sessionId", "", false}, {"mode", "", false}};
constexpr ParamSpec kSessionLevel[] = {{"sessionId", "", false}, {"level", "", false}};
constexpr ParamSpec kHistory[] = {{"cwd", "", true}, {"limit", "", true}};
constexpr ParamSpec kLoad[] = {
    {"sessionId", "", false}, {"cwd", "", true}, {"permissionMode", "", true}};
constexpr ParamSpec kCreate[] = {{"cwd", "", false},
                                 {"sessionId", "", true},
                                 {"engine", "", true},
                                 {"permissionMode", "", true}};
constexpr ParamSpec kCreateExt[] = {{"cwd", "", false},          {"sessionId", "", true},
                                    {"engine", "", true},        {"permissionMode", "", true},
                                    {"workspaceRoot", "", true}, {"worktreePath", "", true}};
constexpr ParamSpec kAttach[] = {
    {"sessionId", "", false}, {"lastEpoch", "", true}, {"afterSeq", "", true}};
constexpr ParamSpec kSession[] = {{"sessionId", "", false}};
constexpr ParamSpec kPrompt[] = {{"sessionId", "", false}, {"text", "", false}};
constexpr ParamSpec kPromptAttachments[] = {
    {"sessionId", "", false}, {"text", "", false}, {"attachmentsJson", "", false}};
constexpr ParamSpec kSteer[] = {
    {"sessionId", "", false}, {"steerId", "", false}, {"text", "", false}};
constexpr ParamSpec kSteerAttachments[] = {{"sessionId", "", false},
                                           {"steerId", "", false},
                                           {"text", "", false},
                                           {"attachmentsJson", "", false}};
constexpr ParamSpec kBtw[] = {
    {"sessionId", "", false}, {"btwId", "", false}, {"text", "", false}, {"historyJson", "", true}};
constexpr ParamSpec kApproval[] = {
    {"sessionId", "", false}, {"requestId", "", false}, {"decision", "", false}};
constexpr ParamSpec kPath[] = {{"path", "", false}};
constexpr ParamSpec kTrustSet[] = {{"path", "", false}, {"trusted", "", false}};
constexpr ParamSpec kGitDiff[] = {{"path", "", false}, {"staged", "", true}};
constexpr ParamSpec kWorktreeCreate[] = {
    {"path", "", false}, {"worktreePath", "", false}, {"branch", "", false}};
constexpr ParamSpec kWorktreeRemove[] = {
    {"path", "", false}, {"worktreePath", "", false}, {"force", "", true}};
constexpr ParamSpec kHistoryPage[] = {
    {"sessionId", "", false}, {"beforeIndex", "", false}, {"limit", "", true}};
constexpr ParamSpec kCompact[] = {{"sessionId", "", false}, {"instructions", "", true}};
constexpr ParamSpec kContext[] = {{"sessionId", "", false}, {"count", "", true}};
constexpr ParamSpec kCancelBtw[] = {{"sessionId", "", false}, {"btwId", "", true}};
constexpr ParamSpec kSetModel[] = {{"sessionId", "", false}, {"model", "", false}};
constexpr ParamSpec kPaths[] = {{"path", "", false}, {"pathsJson", "", false}};
constexpr ParamSpec kRevert[] = {
    {"path", "", false}, {"filesJson", "", false}, {"includeUntracked", "", true}};
constexpr ParamSpec kCommit[] = {{"path", "", false}, {"message", "", false}};
constexpr ParamSpec kPush[] = {{"path", "", false}, {"remote", "", true}, {"branch", "", true}};
constexpr ParamSpec kCreatePr[] = {{"path", "", false},
                                   {"title", "", false},
                                   {"body", "", true},
                                   {"base", "", true},
                                   {"draft", "", true}};
constexpr ParamSpec kMerge[] = {{"path", "", false}, {"branch", "", false}};
constexpr ParamSpec kListFiles[] = {{"path", "", false}, {"query", "", true}, {"limit", "", true}};
constexpr ParamSpec kPatch[] = {{"patchJson", "", false}};
constexpr ParamSpec kSecretSet[] = {{"envName", "", false}, {"value", "", false}};
constexpr ParamSpec kEnvName[] = {{"envName", "", false}};
constexpr ParamSpec kServers[] = {{"serversJson", "", false}};
constexpr ParamSpec kCwd[] = {{"cwd", "", true}};
constexpr ParamSpec kSkills[] = {{"skillsJson", "", false}};
constexpr ParamSpec kHandoff[] = {{"path", "", false},
                                  {"target", "", false},
                                  {"ide", "", true},
                                  {"file", "", true},
                                  {"line", "", true}};

constexpr auto P = MemberKind::promise;
constexpr auto S = MemberKind::plain;
constexpr auto m = MemberForm::method;
constexpr std::span<const ParamSpec> none;

constexpr MemberEntry kMembers[] = {
    {S, &construct, "new", "", none, own_class, true, MemberForm::constructor},
    {S, &connected, "connected", "", none, host::no_class_refs, true, MemberForm::getter},
    {S, &daemon_epoch, "daemonEpoch", "", none, host::no_class_refs, true, MemberForm::getter},
    {S, &engine_default, "engineDefault", "", none, host::no_class_refs, true, MemberForm::getter},
    {S, &on_event, "onEvent", "", kListener, host::no_class_refs, false, m},
    {P, &connect<false>, "connect", "", kConnect, host::no_class_refs, true, m},
    {P, &connect<true>, "connectForceDrain", "", kConnect, host::no_class_refs, true, m},
    {S, &disconnect, "disconnect", "", none, host::no_class_refs, true, m},
    {P, &status, "status", "", none, host::no_class_refs, true, m},
    {P, &drain_and_restart, "drainAndRestart", "", kForce, host::no_class_refs, true, m},
    {P, &shutdown, "shutdownForAppExit", "", kForce, host::no_class_refs, true, m},
    {S, &shutdown_sync, "shutdownForAppExitSync", "", none, host::no_class_refs, true, m},
    {P, &stop_for_update, "stopDaemonForUpdate", "", kStopForUpdate, host::no_class_refs, true, m},
    {P, &set_permission_mode, "setPermissionMode", "", kSessionMode, host::no_class_refs, true, m},
    {P, &set_thinking_level, "setThinkingLevel", "", kSessionLevel, host::no_class_refs, true, m},
    {P, &list_sessions, "listSessions", "", none, host::no_class_refs, true, m},
    {P, &list_session_history, "listSessionHistory", "", kHistory, host::no_class_refs, true, m},
    {P, &load_session, "loadSession", "", kLoad, host::no_class_refs, true, m},
    {P, &create_session, "createSession", "", kCreate, host::no_class_refs, true, m},
    {P, &create_session_ext, "createSessionExt", "", kCreateExt, host::no_class_refs, true, m},
    {P, &attach, "attachSession", "", kAttach, host::no_class_refs, true, m},
    {S, &session_snapshot, "sessionSnapshot", "", kSession, host::no_class_refs, true, m},
    {P, &prompt, "prompt", "", kPrompt, host::no_class_refs, true, m},
    {P, &prompt_with_attachments, "promptWithAttachments", "", kPromptAttachments,
     host::no_class_refs, true, m},
    {P, &cancel, "cancel", "", kSession, host::no_class_refs, true, m},
    {P, &steer, "steer", "", kSteer, host::no_class_refs, true, m},
    {P, &steer_with_attachments, "steerWithAttachments", "", kSteerAttachments, host::no_class_refs,
     true, m},
    {P, &ask_btw, "askBtw", "", kBtw, host::no_class_refs, true, m},
    {P, &respond_approval, "respondApproval", "", kApproval, host::no_class_refs, true, m},
    {P, &workspace_register, "workspaceRegister", "", kPath, host::no_class_refs, true, m},
    {P, &workspace_list, "workspaceList", "", none, host::no_class_refs, true, m},
    {P, &workspace_remove, "workspaceRemove", "", kPath, host::no_class_refs, true, m},
    {P, &workspace_trust_status, "workspaceTrustStatus", "", kPath, host::no_class_refs, true, m},
    {P, &workspace_trust_set, "workspaceTrustSet", "", kTrustSet, host::no_class_refs, true, m},
    {P, &workspace_git_status, "workspaceGitStatus", "", kPath, host::no_class_refs, true, m},
    {P, &workspace_git_diff, "workspaceGitDiff", "", kGitDiff, host::no_class_refs, true, m},
    {P, &workspace_worktree_list, "workspaceWorktreeList", "", kPath, host::no_class_refs, true, m},
    {P, &workspace_worktree_create, "workspaceWorktreeCreate", "", kWorktreeCreate,
     host::no_class_refs, true, m},
    {P, &workspace_worktree_remove, "workspaceWorktreeRemove", "", kWorktreeRemove,
     host::no_class_refs, true, m},
    {P, &history_page, "historyPage", "", kHistoryPage, host::no_class_refs, true, m},
    {P, &end_session<&DaemonClient::close_session>, "closeSession", "", kSession,
     host::no_class_refs, true, m},
    {P, &end_session<&DaemonClient::delete_session>, "deleteSession", "", kSession,
     host::no_class_refs, true, m},
    {P, &compact_session, "compactSession", "", kCompact, host::no_class_refs, true, m},
    {P, &session_context, "sessionContext", "", kContext, host::no_class_refs, true, m},
    {P, &cancel_btw, "cancelBtw", "", kCancelBtw, host::no_class_refs, true, m},
    {P, &set_model, "setModel", "", kSetModel, host::no_class_refs, true, m},
    {P, &workspace_paths<&DaemonClient::workspace_stage>, "workspaceStage", "", kPaths,
     host::no_class_refs, true, m},
    {P, &workspace_paths<&DaemonClient::workspace_unstage>, "workspaceUnstage", "", kPaths,
     host::no_class_refs, true, m},
    {P, &workspace_revert, "workspaceRevert", "", kRevert, host::no_class_refs, true, m},
    {P, &workspace_commit, "workspaceCommit", "", kCommit, host::no_class_refs, true, m},
    {P, &workspace_push, "workspacePush", "", kPush, host::no_class_refs, true, m},
    {P, &workspace_create_pr, "workspaceCreatePr", "", kCreatePr, host::no_class_refs, true, m},
    {P, &workspace_worktree_merge, "workspaceWorktreeMerge", "", kMerge, host::no_class_refs, true,
     m},
    {P, &workspace_list_files, "workspaceListFiles", "", kListFiles, host::no_class_refs, true, m},
    {P, &config_get, "configGet", "", none, host::no_class_refs, true, m},
    {P, &config_update, "configUpdate", "", kPatch, host::no_class_refs, true, m},
    {P, &config_secret_set, "configSecretSet", "", kSecretSet, host::no_class_refs, true, m},
    {P, &config_secret_delete, "configSecretDelete", "", kEnvName, host::no_class_refs, true, m},
    {P, &config_mcp_list, "configMcpList", "", none, host::no_class_refs, true, m},
    {P, &config_mcp_save, "configMcpSave", "", kServers, host::no_class_refs, true, m},
    {P, &config_skills_list, "configSkillsList", "", kCwd, host::no_class_refs, true, m},
    {P, &config_skills_update, "configSkillsUpdate", "", kSkills, host::no_class_refs, true, m},
    {P, &handoff_open, "handoffOpen", "", kHandoff, host::no_class_refs, true, m},
};

static_assert(std::size(kMembers) == 63);

}  // namespace

const host::ClassDescriptor kKavrelNativeClient{kName, "", identity, type_name, kMembers};

}  // namespace kavrel::wuvm::client_bridge
