// The members of KavrelNativeClient: each is its parameters, written once, and a body that is
// given them converted. The table that names them is native_client_table.cpp.

#include "client_bridge/kavrel_native_client.h"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "client_bridge/native_client_bodies.h"
#include "client_bridge/native_client_members.h"
#include "codec/config_documents.h"
#include "codec/js_args.h"
#include "host/args.h"

namespace kavrel::wuvm::client_bridge::members {

namespace {

using client::DaemonClient;
using host::Args;
using host::CallContext;
using host::MemberKind;
using host::Returned;
using host::TaskFactory;
using host::Value;

// Promise members call this from promise_trampoline; plain members reach it through with_state. It
// gives the owning cell and not a reference to the state, so a task can keep the cell after the
// call has returned and borrow the state again later.
HostResult<Cell> self(CallContext& call) {
    return host::receiver<NativeClientState>(call, kKavrelNativeClient);
}

// ---- Parameters: a JavaScript name and the Args reader that converts the argument ----

template <class F>
struct ReadOf;
// Matches non-const member functions of Args that take one index and return HostResult<T>, and
// picks out T. The primary template has no definition, so a reader of another shape stops the
// build here and is not misread at run time.
template <class T>
struct ReadOf<HostResult<T> (Args::*)(std::size_t)> {
    using type = T;
};
// For a reader declared as HostResult<bool> (std::size_t) this is bool, which is then the type the
// body receives for that argument.
template <auto Read>
using read_t = typename ReadOf<decltype(Read)>::type;

// Whether a parameter is described as optional is derived from its reader's result and not stated
// a second time, so description and conversion can't drift apart. A reader giving bool yields
// false; one giving std::optional<bool> yields true.
template <class T>
constexpr bool kMayBeLeftOut = false;
template <class T>
constexpr bool kMayBeLeftOut<std::optional<T>> = true;

// The reader is part of the type and the name is the only data. That lets Params::convert pick the
// readers at compile time, with no table of function pointers to walk. The name is a view, so it
// must come from text that outlives the Param; string literals do.
template <auto Read>
struct Param {
    std::string_view name;
};

// These small makers fix the reader in the return type. To support another kind of argument, add a
// maker for its Args reader; optionality and the converted type follow from the reader.
constexpr Param<&Args::text> text(std::string_view name) {
    return {name};
}
constexpr Param<&Args::optional_text> optional_text(std::string_view name) {
    return {name};
}
constexpr Param<&Args::boolean> flag(std::string_view name) {
    return {name};
}
constexpr Param<&Args::optional_boolean> optional_flag(std::string_view name) {
    return {name};
}
constexpr Param<&Args::u32> u32(std::string_view name) {
    return {name};
}
constexpr Param<&Args::optional_u32> optional_u32(std::string_view name) {
    return {name};
}
constexpr Param<&Args::optional_u64> optional_u64(std::string_view name) {
    return {name};
}
// The converted value is a host::FunctionArg, which tells where the function stands among the
// arguments. A body that needs the function after the call must hold it through the CallContext,
// as on_event does.
constexpr Param<&Args::function> function(std::string_view name) {
    return {name};
}

// A member's parameters in order: what the host describes them by and, through their readers,
// what the body is given.
template <auto... Reads>
struct Params {
    // Both packs expand in step, so the spec at position i takes its name from the i-th Param and
    // its optionality from the i-th reader. The order in which a constant lists its parameters is
    // therefore the JavaScript argument order and also the order of the body's parameters.
    constexpr Params(Param<Reads>... params)
        : specs{host::ParamSpec{params.name, "", kMayBeLeftOut<read_t<Reads>>}...} {}

    // Members are built from this array by reference. The Params constants here live at namespace
    // scope, so the array lasts for the whole program even if a Member keeps no more than a view
    // of it. A Params made inside a function would not give that.
    std::array<host::ParamSpec, sizeof...(Reads)> specs;

    // The converted arguments, or the refusal of the first one that does not convert.
    static HostResult<std::tuple<read_t<Reads>...>> convert(CallContext& call) {
        // Reads are values, and index_sequence_for wants types, hence the decltype. Only the
        // length matters: three parameters give the indexes 0, 1, 2.
        return convert(call, std::index_sequence_for<decltype(Reads)...>{});
    }

  private:
    template <std::size_t... I>
    static HostResult<std::tuple<read_t<Reads>...>> convert(CallContext& call,
                                                            std::index_sequence<I...>) {
        Args args(call);
        std::optional<host::HostError> refused;
        [[maybe_unused]] auto one = [&]<auto F>(std::size_t i)->read_t<F> {
            // After a refusal the remaining readers are not run, so the first error is not
            // overwritten. The tuple still needs a value in that place, so every converted type
            // must be default constructible.
            if (refused) return {};
            auto v = (args.*F)(i);
            if (!v) {
                // For setModel's two texts, if argument 0 does not convert, the error is kept
                // here, argument 1 gets an empty placeholder without being read, and the caller
                // sees the error of argument 0.
                refused = std::move(v).error();
                return {};
            }
            return std::move(v).value();
        };
        // A braced list runs its elements in order, so the first refused argument is the one told.
        std::tuple<read_t<Reads>...> values{one.template operator()<Reads>(I)...};
        // This test must come before the tuple is returned: after a refusal the tuple holds
        // placeholders that look like ordinary values, and a body could not tell them from real
        // arguments.
        if (refused) return fail(std::move(*refused));
        return values;
    }
};
// Lets a constant be written as Params{text("path"), flag("trusted")} and still get the type
// Params<&Args::text, &Args::boolean>. Without it the readers would have to be listed twice.
template <auto... Reads>
Params(Param<Reads>...) -> Params<Reads...>;

// With no readers the specs array has size zero, convert makes an empty tuple and cannot refuse,
// and the body is called with no converted values. Arguments passed to such a member are not
// looked at by convert.
constexpr Params<> kNone{};

// ---- Trampolines: a body's type is all they need, so bodies are captureless lambdas ----

// A Promise member: the receiver first, then the arguments; `Make` gets the cell and the
// converted values and gives the task factory.
template <class Spec, class Make>
HostResult<Returned> promise_trampoline(CallContext& call) {
    // The receiver is checked before the arguments, so a call that is wrong in both ways reports
    // the receiver. Either failure is returned by the call itself, before a task factory has been
    // made.
    auto cell = self(call);
    if (!cell) return fail(std::move(cell).error());
    auto args = Spec::convert(call);
    if (!args) return fail(std::move(args).error());
    // Make is created on the spot from its type, so it can't carry state. The cell moves into the
    // factory, which then shares ownership of the instance while the work is pending. The
    // parameters of the generic lambda are named, so each needs its own std::move even though the
    // tuple is already given up.
    return Returned(std::apply(
        [&](auto&&... v) -> TaskFactory { return Make{}(std::move(*cell), std::move(v)...); },
        std::move(*args)));
}

// A plain member: the arguments, then the body, which finds the receiver itself.
template <class Spec, class Body>
HostResult<Returned> plain_trampoline(CallContext& call) {
    // Here the arguments come first, the reverse of promise_trampoline: a call wrong in both ways
    // reports the argument. The receiver is left to the body because construct also goes through
    // this trampoline and has no receiver yet.
    auto args = Spec::convert(call);
    if (!args) return fail(std::move(args).error());
    return std::apply([&](auto&&... v) { return Body{}(call, std::move(v)...); }, std::move(*args));
}

// The common road, for a client task that takes the converted values as they are.
template <class Task, class Write>
struct OnTheRoad {
    // The factory owns copies of the converted values, since the arguments of the JavaScript call
    // are gone by the time a client is at hand. The inner lambda moves those copies into the
    // request, so one lambda can serve one request; a second run would send moved-from values.
    // Task receives a bare reference to the client, so the owning pointer goes to holding together
    // with the task.
    TaskFactory operator()(Cell cell, auto... v) const {
        return road_factory(
            std::move(cell),
            [v...](Client c) mutable { return ready(holding(c, Task{}(*c, std::move(v)...))); },
            Write{});
    }
};

// The second argument is passed for its type alone. Member stores a plain function pointer, which
// has no room for captured data, so anything that varies between members must be in the type, as
// ForceDrain and Op are further down.
template <class Spec, class Make>
constexpr Member promise(const Spec& spec, Make) {
    return Member{MemberKind::promise, &promise_trampoline<Spec, Make>, spec.specs};
}

// Use this when the converted values can go to the client unchecked. A member whose arguments need
// further parsing uses promise with a road_factory of its own, because Task has no way to report a
// failure before the request is made.
template <class Spec, class Task, class Write>
constexpr Member request(const Spec& spec, Task, Write) {
    return promise(spec, OnTheRoad<Task, Write>{});
}

template <class Spec, class Body>
constexpr Member plain(const Spec& spec, Body) {
    return Member{MemberKind::plain, &plain_trampoline<Spec, Body>, spec.specs};
}

// Changes only the form of a copy; the kind stays plain, so a getter still runs through
// plain_trampoline and answers at once.
constexpr Member getter(Member member) {
    member.form = host::MemberForm::getter;
    return member;
}

// The flag only describes the member. The body must still return something, which is why on_event
// ends with host::Undefined.
constexpr Member gives_undefined(Member member) {
    member.returns_value = false;
    return member;
}

// ---- What several bodies share ----

// A text given and not blank.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
    // Blank text becomes absent, and text that passes is returned unchanged, with any surrounding
    // space kept.
    if (text && client::codec::is_blank(*text)) return std::nullopt;
    return text;
}

// A JSON-text argument read on the UI thread; its reader's message is the rejection.
template <class Parsed, class Task>
auto parsed(Result<Parsed, json::ReadError> p, Task task) -> decltype(task(std::move(*p))) {
    // On failure the task is not called, so no request is made for text that can't be read. On
    // success it runs before parsed returns, which is what makes it correct for callers to capture
    // their locals by reference and move from them. The return type is taken from the task so that
    // the failure and the task's result share one type.
    if (!p) return fail(std::move(p).error().text());
    return task(std::move(*p));
}

// Rule A: an attachment text that is blank is no attachments at all.
Result<std::vector<wire::PromptAttachment>, json::ReadError> attachments(const std::string& json) {
    // The blank test comes before the reader, so blank text is a success with an empty list and
    // the prompt or steer is still sent. Other text must satisfy the reader, or the promise is
    // rejected.
    if (client::codec::is_blank(json)) return std::vector<wire::PromptAttachment>{};
    return client::codec::prompt_attachments_from_json_text(json);
}

// Shared by steer and steer_with_attachments, so both build the same request. Plain steer leaves
// the list at its default, which is the same request that blank attachment text produces.
wire::SteerRequest steer_request(std::string id, std::string steer_id, std::string text,
                                 std::vector<wire::PromptAttachment> list = {}) {
    wire::SteerRequest r;
    r.session_id = std::move(id);
    r.steer_id = std::move(steer_id);
    r.text = std::move(text);
    r.attachments = std::move(list);
    return r;
}

// Fills only the fields that both create members have. create_session_ext sets workspace_root and
// worktree_path on the result afterwards; create_session leaves them at their defaults. A field
// meant for both belongs here.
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

// Close and delete end the bridge's knowledge of the session on every answer.
struct ForgetThen {
    Cell cell;
    std::string session_id;

    // Runs after the daemon has answered. The flag is passed on but not tested, so an answer of
    // false forgets the session as well. If the state can't be borrowed, the call is rejected with
    // that error in place of the flag, and the session is not forgotten.
    HostResult<Value> operator()(bool flag) const {
        auto state = cell->borrow_mut();
        if (!state) return fail(rejection(std::move(state).error().text));
        (*state)->forget_session(session_id);
        return Value(flag);
    }
};

// Pick Exclusive when the body changes the state and the shared form when it only reads. The body
// runs with the borrow held, and a borrow that can't be had becomes the call's error without
// running it. The local cell is declared before the borrow, so it is destroyed after it and keeps
// the state alive to the end.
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

// Only construct is given this, because its result is an instance that points at the same class
// descriptor. It appends and leaves whatever is already in the list.
void own_class(std::vector<const host::ClassDescriptor*>& out) {
    out.push_back(&kKavrelNativeClient);
}

// Each value of ForceDrain makes a lambda of a different type, so the two connect members get
// separate trampolines without storing a flag.
template <bool ForceDrain>
constexpr auto connect_with =
    [](Cell cell, auto home, auto binary, auto mock, auto name, auto idle, auto tolv) {
        // The values are matched to ConnectArgs by position, as they are to kConnect. Two
        // neighbouring texts or flags swapped in one place would still compile and reach the wrong
        // setting.
        ConnectArgs args{std::move(home), std::move(binary), mock, std::move(name), idle, tolv};
        // Connecting needs the host, which is not handed over until the factory runs. Until then
        // the factory owns the cell and all the arguments.
        return TaskFactory([cell = std::move(cell), args = std::move(args)](host::Host& h) mutable {
            return connect_native_client(h, std::move(cell), std::move(args), ForceDrain);
        });
    };

template <auto Op>
constexpr auto end_with = [](Cell cell, std::string id) {
    // This must come before the cell is moved below. ForgetThen needs its own copies of cell and
    // id: the request uses up the other id when it is sent, while the session is forgotten only
    // after the answer.
    ForgetThen write{cell, id};
    return road_factory(
        std::move(cell),
        [id](Client c) mutable { return ready(holding(c, ((*c).*Op)(std::move(id)))); },
        std::move(write));
};

// Op is a pointer to the client method, so stage and unstage share one body and differ only in
// that method. The list is parsed before Op is called, so a malformed list rejects the promise and
// nothing is staged or unstaged.
template <auto Op>
constexpr auto paths_with = [](Cell cell, std::string p, std::string json) {
    return road_factory(
        std::move(cell),
        [p, json](Client c) mutable {
            return parsed(client::codec::string_list_from_json_text(json),
                          [&](std::vector<std::string> paths) {
                              return ready(holding(c, ((*c).*Op)(std::move(p), std::move(paths))));
                          });
        },
        always_true);
};

constexpr Params kListener{function("listener")};
constexpr Params kSession{text("sessionId")};

}  // namespace

// ---- The instance and its state ----

constexpr Member construct = [] {
    // Each call makes a new cell with a default state, so instances share neither listeners nor a
    // client. The context is ignored because there is no receiver to look up. The steps below then
    // turn this plain member into a constructor.
    Member member = plain(kNone, [](CallContext&) -> HostResult<Returned> {
        auto cell = std::make_shared<NativeClientCell>(kNativeClientName, NativeClientState{});
        return Returned(Value(host::Instance{std::move(cell), &kKavrelNativeClient}));
    });
    member.form = host::MemberForm::constructor;
    member.class_refs = own_class;
    return member;
}();

// Tells whether the state holds a client object. It does not ask the daemon, so it says nothing
// about whether the daemon still answers.
constexpr Member connected = getter(plain(kNone, [](CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.client != nullptr); });
}));

constexpr Member daemon_epoch = getter(plain(kNone, [](CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.daemon_epoch); });
}));

constexpr Member engine_default = getter(plain(kNone, [](CallContext& call) {
    return with_state<false>(call,
                             [](const NativeClientState& s) { return Value(s.engine_default); });
}));

// Needs the exclusive borrow because it grows the list. The argument is known by its index only
// during this call, so hold_function turns it into something that can be stored. Nothing looks for
// duplicates: registering one function twice adds two entries.
constexpr Member on_event =
    gives_undefined(plain(kListener, [](CallContext& call, host::FunctionArg listener) {
        return with_state<true>(call, [&](NativeClientState& s) {
            s.listeners.push_back(call.hold_function(listener.index));
            return Value(host::Undefined{});
        });
    }));

// Answers at once, with true if there was a client to take and false if there was none, so calling
// it without a connection is not an error.
constexpr Member disconnect = plain(kNone, [](CallContext& call) {
    return with_state<true>(call,
                            [](NativeClientState& s) { return Value(s.take_client() != nullptr); });
});

// Does the work inside the call with the state exclusively borrowed until it finishes. The promise
// member shutdown hands over the cell instead, and leaves the borrowing to the task.
constexpr Member shutdown_sync = plain(kNone, [](CallContext& call) {
    return with_state<true>(
        call, [](NativeClientState& s) { return Value(shutdown_for_app_exit_sync(s)); });
});

// A session without a snapshot gives null and not an error. The text is read from the bridge's own
// state, so this works without a request to the daemon.
constexpr Member session_snapshot = plain(kSession, [](CallContext& call, std::string id) {
    return with_state<false>(call, [&](const NativeClientState& s) {
        auto text = s.snapshot_text(id);
        return text ? Value(std::move(*text)) : Value(host::Null{});
    });
});

// ---- Connect, attach and the stops ----

constexpr Params kConnect{optional_text("home"),           optional_text("daemonBinary"),
                          optional_flag("mockEngine"),     optional_text("clientName"),
                          optional_u32("idleTimeoutSecs"), optional_flag("tolvUseMock")};
// Both connect members take the same arguments and end in connect_native_client; they differ only
// in the ForceDrain value it is given.
constexpr Member connect = promise(kConnect, connect_with<false>);
constexpr Member connect_force_drain = promise(kConnect, connect_with<true>);

constexpr Params kAttach{text("sessionId"), optional_text("lastEpoch"), optional_u64("afterSeq")};
// Both halves of the resume point are optional and are passed on as given, so attach_session has
// to deal with an epoch without a sequence number and the reverse. Like connect, this needs the
// host and so doesn't use road_factory.
constexpr Member attach = promise(kAttach, [](Cell cell, std::string id, auto epoch, auto seq) {
    return TaskFactory([cell = std::move(cell), id = std::move(id),
                        from = ResumePoint{std::move(epoch), seq}](host::Host& h) mutable {
        return attach_session(h, std::move(cell), std::move(id), std::move(from));
    });
});

constexpr Params kForce{optional_flag("force")};
// A force that is left out counts as false, so the forced variant has to be asked for.
// stop_for_update and drain_and_restart treat it the same way.
constexpr Member shutdown = promise(kForce, [](Cell cell, std::optional<bool> force) {
    return TaskFactory([cell = std::move(cell), force](host::Host& h) mutable {
        return shutdown_for_app_exit(h, std::move(cell), force.value_or(false));
    });
});

constexpr Params kStopForUpdate{optional_text("home"), optional_flag("force")};
constexpr Member stop_for_update = promise(kStopForUpdate, [](Cell cell, auto home,
                                                              std::optional<bool> force) {
    return TaskFactory([cell = std::move(cell), home = std::move(home),
                        force](host::Host& h) mutable {
        return stop_daemon_for_update(h, std::move(cell), std::move(home), force.value_or(false));
    });
});

constexpr Member status = request(
    kNone, [](DaemonClient& c) { return c.status(); }, json_text);

constexpr Member drain_and_restart = request(
    kForce,
    [](DaemonClient& c, std::optional<bool> f) { return c.drain_and_restart(f.value_or(false)); },
    json_text);

// ---- Turns, steering, approvals and session settings ----

constexpr Params kSessionMode{text("sessionId"), text("mode")};
constexpr Member set_permission_mode = request(
    kSessionMode,
    [](DaemonClient& c, std::string id, std::string mode) {
        return c.set_permission_mode(std::move(id), std::move(mode));
    },
    plain_text);

constexpr Params kSessionLevel{text("sessionId"), text("level")};
constexpr Member set_thinking_level = request(
    kSessionLevel,
    [](DaemonClient& c, std::string id, std::string level) {
        return c.set_thinking_level(std::move(id), std::move(level));
    },
    plain_text);

constexpr Params kSetModel{text("sessionId"), text("model")};
constexpr Member set_model = request(
    kSetModel,
    [](DaemonClient& c, std::string id, std::string model) {
        return c.set_model(std::move(id), std::move(model));
    },
    plain_text);

constexpr Params kPrompt{text("sessionId"), text("text")};
constexpr Member prompt = request(
    kPrompt,
    [](DaemonClient& c, std::string id, std::string text) {
        return c.prompt(std::move(id), std::move(text));
    },
    plain_text);

constexpr Params kPromptAttachments{text("sessionId"), text("text"), text("attachmentsJson")};
// Uses promise and not request because the attachment text can be refused. The three texts are
// copied into the lambda; the inner one borrows them by reference, which holds because parsed
// calls it at once.
constexpr Member prompt_with_attachments =
    promise(kPromptAttachments, [](Cell cell, std::string id, std::string text, std::string json) {
        return road_factory(
            std::move(cell),
            [id, text, json](Client c) mutable {
                return parsed(attachments(json), [&](std::vector<wire::PromptAttachment> list) {
                    return ready(
                        holding(c, c->prompt(std::move(id), std::move(text), std::move(list))));
                });
            },
            plain_text);
    });

constexpr Member cancel = request(
    kSession, [](DaemonClient& c, std::string id) { return c.cancel(std::move(id)); }, always_true);

constexpr Params kSteer{text("sessionId"), text("steerId"), text("text")};
constexpr Member steer = request(
    kSteer,
    [](DaemonClient& c, std::string id, std::string steer_id, std::string text) {
        return c.steer(steer_request(std::move(id), std::move(steer_id), std::move(text)));
    },
    json_text);

constexpr Params kSteerAttachments{text("sessionId"), text("steerId"), text("text"),
                                   text("attachmentsJson")};
constexpr Member steer_with_attachments = promise(
    kSteerAttachments,
    [](Cell cell, std::string id, std::string steer_id, std::string text, std::string json) {
        return road_factory(
            std::move(cell),
            [id, steer_id, text, json](Client c) mutable {
                return parsed(attachments(json), [&](std::vector<wire::PromptAttachment> list) {
                    return ready(
                        holding(c, c->steer(steer_request(std::move(id), std::move(steer_id),
                                                          std::move(text), std::move(list)))));
                });
            },
            json_text);
    });

constexpr Params kBtw{text("sessionId"), text("btwId"), text("text"), optional_text("historyJson")};
constexpr Member ask_btw = promise(kBtw, [](Cell cell, std::string id, std::string btw_id,
                                            std::string text, std::optional<std::string> history) {
    return road_factory(
        std::move(cell),
        [id, btw_id, text, history](Client c) mutable {
            // Starts as a success with an empty list, so a history that is left out and one that
            // is blank both send the question without history. Only text with content reaches the
            // reader, and only then can this step reject the promise.
            Result<std::vector<json::Value>, json::ReadError> values = std::vector<json::Value>{};
            if (history && !client::codec::is_blank(*history)) {
                values = client::codec::json_values_from_json_text(*history);
            }
            return parsed(std::move(values), [&](std::vector<json::Value> list) {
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

constexpr Params kCancelBtw{text("sessionId"), optional_text("btwId")};
// A btwId that is left out goes on the wire as absent and is not replaced by a default here.
constexpr Member cancel_btw = request(
    kCancelBtw,
    [](DaemonClient& c, std::string id, std::optional<std::string> btw_id) {
        wire::BtwCancelRequest r;
        r.session_id = std::move(id);
        r.btw_id = std::move(btw_id);
        return c.cancel_btw(std::move(r));
    },
    boolean);

constexpr Params kApproval{text("sessionId"), text("requestId"), text("decision")};
constexpr Member respond_approval = request(
    kApproval,
    [](DaemonClient& c, std::string id, std::string request_id, std::string decision) {
        wire::ApprovalRespondRequest r;
        r.session_id = std::move(id);
        r.request_id = std::move(request_id);
        r.decision = std::move(decision);
        return c.respond_approval(std::move(r));
    },
    json_text);

constexpr Params kCompact{text("sessionId"), optional_text("instructions")};
constexpr Member compact_session = request(
    kCompact,
    [](DaemonClient& c, std::string id, std::optional<std::string> instructions) {
        wire::CompactSessionRequest r;
        r.session_id = std::move(id);
        r.instructions = std::move(instructions);
        return c.compact_session(std::move(r));
    },
    plain_text);

// The count is read as text, not as a number, and is passed on unparsed, so no range is checked at
// this point.
constexpr Params kContext{text("sessionId"), optional_text("count")};
constexpr Member session_context = request(
    kContext,
    [](DaemonClient& c, std::string id, std::optional<std::string> count) {
        wire::SessionContextRequest r;
        r.session_id = std::move(id);
        r.count = std::move(count);
        return c.session_context(std::move(r));
    },
    json_text);

// ---- Session lifecycle and history ----

constexpr Member list_sessions = request(
    kNone, [](DaemonClient& c) { return c.list_sessions(); }, json_text);

constexpr Params kHistory{optional_text("cwd"), optional_u32("limit")};
// The cwd goes through trimmed before it is sent, as in load_session. The create members and
// config_skills_list send theirs exactly as given.
constexpr Member list_session_history = request(
    kHistory,
    [](DaemonClient& c, std::optional<std::string> cwd, std::optional<std::uint32_t> limit) {
        wire::ListSessionHistoryRequest r;
        r.cwd = trimmed(cwd);
        r.limit = limit;
        return c.list_session_history(std::move(r));
    },
    json_text);

constexpr Params kLoad{text("sessionId"), optional_text("cwd"), optional_text("permissionMode")};
constexpr Member load_session = request(
    kLoad,
    [](DaemonClient& c, std::string id, std::optional<std::string> cwd,
       std::optional<std::string> mode) {
        wire::LoadSessionRequest r;
        r.session_id = std::move(id);
        r.cwd = trimmed(cwd);
        r.permission_mode = std::move(mode);
        return c.load_session(std::move(r));
    },
    json_text);

constexpr Params kCreate{text("cwd"), optional_text("sessionId"), optional_text("engine"),
                         optional_text("permissionMode")};
constexpr Member create_session = request(
    kCreate,
    [](DaemonClient& c, std::string cwd, auto id, auto engine, auto mode) {
        return c.create_session(
            create_request(std::move(cwd), std::move(id), std::move(engine), std::move(mode)));
    },
    json_text);

constexpr Params kCreateExt{text("cwd"),
                            optional_text("sessionId"),
                            optional_text("engine"),
                            optional_text("permissionMode"),
                            optional_text("workspaceRoot"),
                            optional_text("worktreePath")};
// Takes the four parameters of create_session in the same order and adds two, then sends the same
// kind of request. Leaving out both extras gives what create_session would send.
constexpr Member create_session_ext = request(
    kCreateExt,
    [](DaemonClient& c, std::string cwd, auto id, auto engine, auto mode, auto root,
       auto worktree) {
        wire::CreateSessionRequest r =
            create_request(std::move(cwd), std::move(id), std::move(engine), std::move(mode));
        r.workspace_root = std::move(root);
        r.worktree_path = std::move(worktree);
        return c.create_session(std::move(r));
    },
    json_text);

// beforeIndex is the one number in this table of members that can't be left out; limit stays
// absent in the request when the caller gives none.
constexpr Params kHistoryPage{text("sessionId"), u32("beforeIndex"), optional_u32("limit")};
constexpr Member history_page = request(
    kHistoryPage,
    [](DaemonClient& c, std::string id, std::uint32_t before, std::optional<std::uint32_t> limit) {
        wire::HistoryPageRequest r;
        r.session_id = std::move(id);
        r.before_index = before;
        r.limit = limit;
        return c.history_page(std::move(r));
    },
    json_text);

// Both go through ForgetThen, so the bridge drops what it knows of the session once the daemon has
// answered, whichever of the two was called.
constexpr Member close_session = promise(kSession, end_with<&DaemonClient::close_session>);
constexpr Member delete_session = promise(kSession, end_with<&DaemonClient::delete_session>);

// ---- Workspaces, git and hand-off ----

constexpr Params kPath{text("path")};
constexpr Member workspace_register = request(
    kPath, [](DaemonClient& c, std::string p) { return c.workspace_register(std::move(p)); },
    json_text);
constexpr Member workspace_list = request(
    kNone, [](DaemonClient& c) { return c.workspace_list(); }, json_text);
constexpr Member workspace_remove = request(
    kPath, [](DaemonClient& c, std::string p) { return c.workspace_remove(std::move(p)); },
    boolean);
constexpr Member workspace_trust_status = request(
    kPath, [](DaemonClient& c, std::string p) { return c.workspace_trust_status(std::move(p)); },
    boolean);
constexpr Params kTrustSet{text("path"), flag("trusted")};
constexpr Member workspace_trust_set = request(
    kTrustSet,
    [](DaemonClient& c, std::string p, bool trusted) {
        return c.workspace_trust_set(std::move(p), trusted);
    },
    boolean);
constexpr Member workspace_git_status = request(
    kPath, [](DaemonClient& c, std::string p) { return c.workspace_git_status(std::move(p)); },
    json_text);
constexpr Params kGitDiff{text("path"), optional_flag("staged")};
// Leaving out staged asks for the same diff as passing false.
constexpr Member workspace_git_diff = request(
    kGitDiff,
    [](DaemonClient& c, std::string p, std::optional<bool> staged) {
        return c.workspace_git_diff(std::move(p), staged.value_or(false));
    },
    plain_text);
constexpr Member workspace_worktree_list = request(
    kPath, [](DaemonClient& c, std::string p) { return c.workspace_worktree_list(std::move(p)); },
    json_text);
constexpr Params kWorktreeCreate{text("path"), text("worktreePath"), text("branch")};
constexpr Member workspace_worktree_create = request(
    kWorktreeCreate,
    [](DaemonClient& c, std::string p, std::string worktree, std::string branch) {
        return c.workspace_worktree_create(std::move(p), std::move(worktree), std::move(branch));
    },
    json_text);
constexpr Params kWorktreeRemove{text("path"), text("worktreePath"), optional_flag("force")};
constexpr Member workspace_worktree_remove = request(
    kWorktreeRemove,
    [](DaemonClient& c, std::string p, std::string worktree, std::optional<bool> force) {
        return c.workspace_worktree_remove(std::move(p), std::move(worktree),
                                           force.value_or(false));
    },
    always_true);

// Stage, unstage and revert read their list of paths strictly.
constexpr Params kPaths{text("path"), text("pathsJson")};
constexpr Member workspace_stage = promise(kPaths, paths_with<&DaemonClient::workspace_stage>);
constexpr Member workspace_unstage = promise(kPaths, paths_with<&DaemonClient::workspace_unstage>);

constexpr Params kRevert{text("path"), text("filesJson"), optional_flag("includeUntracked")};
// Has its own body because the client takes a request object here, not a path and a list as for
// stage. Untracked files are included only when the caller passes true. A list that can't be read
// stops the call before anything is reverted.
constexpr Member workspace_revert =
    promise(kRevert, [](Cell cell, std::string p, std::string json, std::optional<bool> untracked) {
        return road_factory(
            std::move(cell),
            [p, json, untracked](Client c) mutable {
                return parsed(client::codec::string_list_from_json_text(json),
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

constexpr Params kCommit{text("path"), text("message")};
constexpr Member workspace_commit = request(
    kCommit,
    [](DaemonClient& c, std::string p, std::string message) {
        return c.workspace_commit(std::move(p), std::move(message));
    },
    plain_text);
constexpr Params kPush{text("path"), optional_text("remote"), optional_text("branch")};
constexpr Member workspace_push = request(
    kPush,
    [](DaemonClient& c, std::string p, auto remote, auto branch) {
        return c.workspace_push(std::move(p), std::move(remote), std::move(branch));
    },
    plain_text);
constexpr Params kCreatePr{text("path"), text("title"), optional_text("body"),
                           optional_text("base"), optional_flag("draft")};
// The two optional texts are handled differently: a body that is left out is replaced by a default
// text, and a blank one is sent as given, while a blank base is dropped so that the request
// carries none.
constexpr Member workspace_create_pr = request(
    kCreatePr,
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
constexpr Params kMerge{text("path"), text("branch")};
constexpr Member workspace_worktree_merge = request(
    kMerge,
    [](DaemonClient& c, std::string p, std::string branch) {
        return c.workspace_worktree_merge(std::move(p), std::move(branch));
    },
    plain_text);
constexpr Params kListFiles{text("path"), optional_text("query"), optional_u32("limit")};
// The query is not passed through unless_blank, so a blank query stays different from one that was
// left out.
constexpr Member workspace_list_files = request(
    kListFiles,
    [](DaemonClient& c, std::string p, auto query, std::optional<std::uint32_t> limit) {
        wire::WorkspaceListFilesRequest r;
        r.path = std::move(p);
        r.query = std::move(query);
        r.limit = limit;
        return c.workspace_list_files(std::move(r));
    },
    json_text);
constexpr Params kHandoff{text("path"), text("target"), optional_text("ide"), optional_text("file"),
                          optional_u32("line")};
constexpr Member handoff_open = request(
    kHandoff,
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

// ---- Configuration ----

constexpr Member config_get = request(
    kNone, [](DaemonClient& c) { return c.config_get(); }, json_text);

constexpr Params kPatch{text("patchJson")};
// There is no blank rule here as there is for attachments: the patch text goes straight to its
// reader, and a refusal rejects the promise before the configuration is touched. The MCP server
// and skills members below follow the same pattern with their own readers.
constexpr Member config_update = promise(kPatch, [](Cell cell, std::string json) {
    return road_factory(
        std::move(cell),
        [json](Client c) mutable {
            return parsed(client::codec::agent_config_update_from_json_text(json),
                          [&](wire::AgentConfigUpdateRequest patch) {
                              return ready(holding(c, c->config_update(std::move(patch))));
                          });
        },
        json_text);
});

constexpr Params kSecretSet{text("envName"), text("value")};
constexpr Member config_secret_set = request(
    kSecretSet,
    [](DaemonClient& c, std::string name, std::string value) {
        return c.config_secret_set(std::move(name), std::move(value));
    },
    json_text);
constexpr Params kEnvName{text("envName")};
constexpr Member config_secret_delete = request(
    kEnvName,
    [](DaemonClient& c, std::string name) { return c.config_secret_delete(std::move(name)); },
    always_true);
constexpr Member config_mcp_list = request(
    kNone, [](DaemonClient& c) { return c.config_mcp_list(); }, json_text);
constexpr Params kServers{text("serversJson")};
constexpr Member config_mcp_save = promise(kServers, [](Cell cell, std::string json) {
    return road_factory(
        std::move(cell),
        [json](Client c) mutable {
            return parsed(client::codec::mcp_servers_from_json_text(json),
                          [&](std::vector<wire::McpServerConfig> servers) {
                              return ready(holding(c, c->config_mcp_save(std::move(servers))));
                          });
        },
        json_text);
});
constexpr Params kCwd{optional_text("cwd")};
constexpr Member config_skills_list = request(
    kCwd,
    [](DaemonClient& c, std::optional<std::string> cwd) {
        return c.config_skills_list(std::move(cwd));
    },
    json_text);
constexpr Params kSkills{text("skillsJson")};
constexpr Member config_skills_update = promise(kSkills, [](Cell cell, std::string json) {
    return road_factory(
        std::move(cell),
        [json](Client c) mutable {
            return parsed(client::codec::skills_config_from_json_text(json),
                          [&](wire::SkillsConfigSummary skills) {
                              return ready(holding(c, c->config_skills_update(std::move(skills))));
                          });
        },
        json_text);
});

}  // namespace kavrel::wuvm::client_bridge::members
