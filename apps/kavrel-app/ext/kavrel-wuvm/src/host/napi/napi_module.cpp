/*
 * Publishes a module's descriptor tables as JavaScript classes and objects through Node-API and
 * carries calls between the two sides. export_module makes an EnvHost for the environment, which
 * owns the bindings that callbacks receive as their data pointer, the task queue and the listeners
 * symbol. A member call goes through call_member to the row's trampoline; its result is converted
 * at once or, when it is a task factory, becomes a Promise settled by a body started from the
 * queue. Other threads reach the UI thread through that same queue.
 */
#include "host/napi/napi_module.h"

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/args.h"
#include "host/ui_task.h"
#include "json/writer.h"

namespace kavrel::wuvm::host::napi {

namespace {

struct EnvHost;

// What one member's callback needs: its row, its owner and the texts of its errors.
struct Binding {
    EnvHost* host = nullptr;
    const MemberEntry* member = nullptr;
    const ClassDescriptor* cls = nullptr;  // null for a namespace function
    // "Class.member" for a member, "new Class" for a constructor; error texts quote it.
    std::string context;
};

// The host's dispose method and a class without a constructor row.
struct ClassBinding {
    EnvHost* host = nullptr;
    const ClassDescriptor* cls = nullptr;
    // Stays null when no row of the class has the constructor form; calling new from script then
    // throws.
    const MemberEntry* constructor = nullptr;
    std::string dispose_context;
    // Filled together with `constructor`; until then its pointers are null.
    Binding constructor_binding;
};

// What napi_wrap holds on an instance.
struct Wrapped {
    // state_of hands out copies of this pointer, so a state in use by a call outlives the
    // finalizing of its object.
    std::shared_ptr<NativeState> state;
};

napi_type_tag type_tag(const ClassDescriptor& cls) {
    const TypeIdentity id = cls.type_identity();
    return {id.lower, id.upper};
}

bool is_instance(napi_env env, napi_value v, const ClassDescriptor& cls) {
    napi_valuetype t;
    // Primitives and functions are turned away first, since only an object can carry the tag
    // looked up below.
    if (napi_typeof(env, v, &t) != napi_ok || t != napi_object) return false;
    const napi_type_tag tag = type_tag(cls);
    bool tagged = false;
    return napi_check_object_type_tag(env, v, &tag, &tagged) == napi_ok && tagged;
}

std::shared_ptr<NativeState> state_of(napi_env env, napi_value v, const ClassDescriptor& cls) {
    // The tag must be checked before the cast: an object wrapped by another class or addon unwraps
    // as well, but to a pointer of some other type.
    if (!is_instance(env, v, cls)) return nullptr;
    void* raw = nullptr;
    if (napi_unwrap(env, v, &raw) != napi_ok || raw == nullptr) return nullptr;
    return static_cast<Wrapped*>(raw)->state;
}

// One piece of work on its way to the UI thread. A counted one was held when it was queued
// and releases its hold when it runs.
struct QueueItem {
    std::function<void()> fn;
    bool counted = true;
};

// Any thread. A queue that is closing (the environment ends) drops the work.
void enqueue(napi_threadsafe_function q, QueueItem* item) {
    // Once the call succeeds the item belongs to the queue and run_queued deletes it; after a
    // failure it is still owned here. The queue is created without a size limit, so the
    // non-blocking mode does not fail for being full.
    if (napi_call_threadsafe_function(q, item, napi_tsfn_nonblocking) != napi_ok) delete item;
}

// The door other threads post through; shut when the environment begins to go away, before
// the queue itself is torn down.
class QueueDoor final : public UiDoor {
  public:
    explicit QueueDoor(napi_threadsafe_function q) : queue_(q) {}

    void post(std::function<void()> fn) override {
        // The lock covers both the check and the call, so shut() cannot return while another
        // thread is still using the queue.
        std::lock_guard lock(mutex_);
        if (queue_ == nullptr) return;
        enqueue(queue_, new QueueItem{std::move(fn), false});
    }

    // Posts that come after this returns are dropped without a sign to the caller.
    void shut() {
        std::lock_guard lock(mutex_);
        queue_ = nullptr;
    }

  private:
    std::mutex mutex_;
    napi_threadsafe_function queue_;
};

// The state of one environment, stored as its instance data and deleted by delete_host. `held` has
// no lock, so post, hold and release belong to the UI thread; other threads go through the door.
struct EnvHost final : Host {
    napi_env env = nullptr;
    napi_threadsafe_function queue = nullptr;
    std::shared_ptr<QueueDoor> queue_door;
    // Number of holds not yet released. Node-API counts the queue as referenced only while this is
    // above zero.
    std::size_t held = 0;
    napi_ref listeners_key = nullptr;
    // Deques, because callbacks keep the addresses of the elements: emplace_back leaves existing
    // elements where they are, while a growing vector would move them.
    std::deque<Binding> bindings;
    std::deque<ClassBinding> classes;

    // The queue is referenced only while something holds it, so it never keeps the process
    // alive on its own.
    void post(std::function<void()> fn) override {
        hold();
        enqueue(queue, new QueueItem{std::move(fn), true});
    }

    void hold() override {
        // Only the steps between 0 and 1 reach Node-API. Two holds and one release take the count
        // 0, 1, 2, 1 and leave the queue referenced; the second release brings it to 0 and lets
        // the process end.
        if (held++ == 0) napi_ref_threadsafe_function(env, queue);
    }

    void release() override {
        // Must pair with an earlier hold(), since the unsigned count would wrap below zero.
        if (--held == 0) napi_unref_threadsafe_function(env, queue);
    }

    std::shared_ptr<UiDoor> door() override { return queue_door; }

    void start_timer(std::uint32_t ms, std::function<void()> fn) override;

    // The dialog waits for the user on a thread of its own; the answer comes back through the
    // queue, which keeps the process alive meanwhile.
    void open_file_dialog(FileDialogOptions options,
                          std::function<void(FileDialogResult)> done) override {
        // Taken on the UI thread before the other thread exists; run_queued gives it back when the
        // counted item arrives.
        hold();
        napi_threadsafe_function q = queue;
        // Counts the new thread as a user of the queue before it starts; the release at the end of
        // the thread's body balances it.
        napi_acquire_threadsafe_function(q);
        std::thread([q, options = std::move(options), done = std::move(done)]() mutable {
            // The result sits behind a pointer so that the queued lambda, whose captures are
            // const, can still move it out. It can be delivered only once.
            auto result = std::make_shared<FileDialogResult>(run_file_dialog(options));
            enqueue(q, new QueueItem{[done = std::move(done), result] { done(std::move(*result)); },
                                     true});
            napi_release_threadsafe_function(q, napi_tsfn_release);
        }).detach();
    }
};

void run_queued(napi_env env, napi_value, void* context, void* data) {
    // Taking ownership first means the item is also deleted on the early return.
    std::unique_ptr<QueueItem> item(static_cast<QueueItem*>(data));
    if (env == nullptr) return;  // the environment is going away
    // The hold is given back before the work runs. Work that goes on to wait for another thread
    // needs a hold of its own to keep the process alive.
    if (item->counted) static_cast<EnvHost*>(context)->release();
    item->fn();
}

// `data` is the heap-allocated pointer made in export_module. Deleting it ends only this share;
// the door lives on, shut, while other threads keep theirs.
void shut_door(void* data) {
    std::unique_ptr<std::shared_ptr<QueueDoor>> door(
        static_cast<std::shared_ptr<QueueDoor>*>(data));
    (*door)->shut();
}

napi_value timer_fired(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
    auto* fn = static_cast<std::function<void()>*>(data);
    // The function is moved out before it is called, so a second firing does nothing and its
    // captures are freed right after the call instead of whenever the collector gets to the
    // callback.
    if (*fn) std::exchange(*fn, nullptr)();
    return nullptr;
}

void delete_timer_callback(napi_env, void* data, void*) {
    delete static_cast<std::function<void()>*>(data);
}

// setTimeout itself, so that the wait is the event loop's like any script timer.
void EnvHost::start_timer(std::uint32_t ms, std::function<void()> fn) {
    // With its own scope the handles made here are freed on return, even when the caller's scope
    // stays open for long.
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    napi_value global, set_timeout, callback, delay, ignored;
    auto* data = new std::function<void()>(std::move(fn));
    napi_get_global(env, &global);
    // Looked up on each call, so a setTimeout that script has replaced is the one used.
    napi_get_named_property(env, global, "setTimeout", &set_timeout);
    napi_create_function(env, "kavrelTimer", NAPI_AUTO_LENGTH, timer_fired, data, &callback);
    // From here the callback function owns `data`. The pending timer keeps that function
    // reachable, so the data is still there when it fires.
    napi_add_finalizer(env, callback, data, delete_timer_callback, nullptr, nullptr);
    napi_create_uint32(env, ms, &delay);
    napi_value argv[] = {callback, delay};
    napi_call_function(env, global, set_timeout, 2, argv, &ignored);
    napi_close_handle_scope(env, scope);
}

// A listener: held strongly by an array hanging off its object, weakly here, so the collector
// sees the object and the function together.
class HeldFunction final : public FunctionHandle {
  public:
    HeldFunction(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
    ~HeldFunction() override { napi_delete_reference(env_, ref_); }

    void call(std::string_view text) override {
        napi_handle_scope scope;
        if (napi_open_handle_scope(env_, &scope) != napi_ok) return;
        napi_value fn = nullptr, arg, recv, ignored;
        napi_get_reference_value(env_, ref_, &fn);
        // The weak reference gives null once the function has been collected, and the call then
        // does nothing.
        if (fn != nullptr &&
            napi_create_string_utf8(env_, text.data(), text.size(), &arg) == napi_ok) {
            napi_get_undefined(env_, &recv);
            // An exception left pending would make later Node-API calls fail and surface in
            // unrelated code, so it is taken off and dropped.
            if (napi_call_function(env_, recv, fn, 1, &arg, &ignored) == napi_pending_exception) {
                napi_value dropped;
                napi_get_and_clear_last_exception(env_, &dropped);
            }
        }
        napi_close_handle_scope(env_, scope);
    }

  private:
    napi_env env_;
    napi_ref ref_;
};

ValueKind kind_of(napi_env env, napi_value v) {
    napi_valuetype t = napi_undefined;
    napi_typeof(env, v, &t);
    switch (t) {
        case napi_undefined:
            return ValueKind::undefined;
        case napi_null:
            return ValueKind::null;
        case napi_boolean:
            return ValueKind::boolean;
        case napi_number:
            return ValueKind::number;
        case napi_string:
            return ValueKind::string;
        case napi_function:
            return ValueKind::function;
        default:
            break;
    }
    // Node-API reports an array as a plain object, hence the second test. Symbols, bigints and
    // externals also get here and come out as `object`.
    bool array = false;
    napi_is_array(env, v, &array);
    return array ? ValueKind::array : ValueKind::object;
}

// One pass over the string: its UTF-16 length is known without a scan, and no UTF-16 unit
// takes more than three bytes of UTF-8.
std::string string_of(napi_env env, napi_value v) {
    std::size_t units = 0;
    napi_get_value_string_utf16(env, v, nullptr, 0, &units);
    // The "é" of one UTF-16 unit gets 3 bytes, n comes back as 2 and the string is cut to 2. A
    // surrogate pair needs 4 bytes and gets 6. The size passed is one larger because Node-API
    // counts the terminating NUL, which lands on the string's own. A value that is not a string
    // leaves both counts at 0 and gives an empty text.
    std::string s(units * 3, '\0');
    std::size_t n = 0;
    napi_get_value_string_utf8(env, v, s.data(), s.size() + 1, &n);
    s.resize(n);
    return s;
}

// Reads the arguments of one callback on demand. It lives on that callback's stack and its handles
// end with the callback, so a task must copy what it needs instead of keeping the context.
class NapiCall final : public CallContext {
  public:
    NapiCall(napi_env env, napi_callback_info info, const Binding& b) : env_(env), b_(b) {
        std::size_t argc = kInline;
        napi_get_cb_info(env, info, &argc, argv_, &this_, nullptr);
        // argc goes in as the capacity and comes out as the real count. With 10 arguments the
        // first call fills 8 slots and sets argc to 10, and the second call fetches all 10 into
        // many_.
        if (argc > kInline) {
            many_.resize(argc);
            napi_get_cb_info(env, info, &argc, many_.data(), nullptr, nullptr);
        }
        argc_ = argc;
        napi_get_undefined(env, &undefined_);
    }

    napi_value arg(std::size_t i) const {
        if (i >= argc_) return undefined_;
        // Once in use, many_ holds the arguments from index 0 on, not just those past the inline
        // slots.
        return many_.empty() ? argv_[i] : many_[i];
    }
    napi_value self() const { return this_; }

    ValueKind kind(std::size_t i) override { return kind_of(env_, arg(i)); }
    std::string text(std::size_t i) override { return string_of(env_, arg(i)); }
    bool boolean(std::size_t i) override {
        // A value of another type leaves this default untouched; number() falls back to 0 in the
        // same way.
        bool b = false;
        napi_get_value_bool(env_, arg(i), &b);
        return b;
    }
    double number(std::size_t i) override {
        double d = 0;
        napi_get_value_double(env_, arg(i), &d);
        return d;
    }
    std::string describe(std::size_t i) override {
        napi_value v = arg(i);
        napi_valuetype t = napi_undefined;
        napi_typeof(env_, v, &t);
        switch (t) {
            case napi_undefined:
                return "undefined";
            case napi_null:
                return "null";
            case napi_boolean:
                return boolean(i) ? "true" : "false";
            case napi_number: {
                napi_value s;
                // JavaScript's own conversion, so the text reads as script would print it, such as
                // "NaN" or "1e+21".
                napi_coerce_to_string(env_, v, &s);
                return string_of(env_, s);
            }
            case napi_string: {
                std::string quoted;
                json::write_string(quoted, text(i));
                return quoted;
            }
            case napi_function:
                return "a function";
            case napi_symbol:
                return "a symbol";
            case napi_bigint:
                return "a bigint";
            default:
                break;
        }
        return kind(i) == ValueKind::array ? "an array" : "an object";
    }

    std::shared_ptr<NativeState> this_state(const ClassDescriptor& cls) override {
        return state_of(env_, this_, cls);
    }

    // Appends the function to an array kept on `this` under the listeners symbol, made on first
    // use, and returns a handle that refers to the function weakly. A strong reference would be a
    // root for the collector: a listener that closes over its own object would then keep both
    // alive for as long as the handle exists.
    Function hold_function(std::size_t i) override {
        napi_value key, list;
        napi_get_reference_value(env_, b_.host->listeners_key, &key);
        bool has = false;
        napi_has_own_property(env_, this_, key, &has);
        if (has) {
            napi_get_property(env_, this_, key, &list);
        } else {
            napi_create_array(env_, &list);
            // napi_default makes the property read-only, non-enumerable and non-configurable, so
            // script cannot swap the array or delete it.
            napi_property_descriptor d{nullptr, key,  nullptr,      nullptr,
                                       nullptr, list, napi_default, nullptr};
            napi_define_properties(env_, this_, 1, &d);
        }
        std::uint32_t n = 0;
        // The length is the next free index, so a function given twice gets two entries and two
        // handles.
        napi_get_array_length(env_, list, &n);
        napi_set_element(env_, list, n, arg(i));
        napi_ref ref = nullptr;
        // An initial count of 0 is what makes the reference weak.
        napi_create_reference(env_, arg(i), 0, &ref);
        return std::make_shared<HeldFunction>(env_, ref);
    }

    std::string_view context() override { return b_.context; }
    std::string_view param_name(std::size_t i) override {
        // An index past the declared parameters gives an empty name.
        return i < b_.member->params.size() ? b_.member->params[i].name : std::string_view();
    }
    Host& host() override { return *b_.host; }

  private:
    static constexpr std::size_t kInline = 8;
    napi_env env_;
    const Binding& b_;
    napi_value argv_[kInline] = {};
    std::vector<napi_value> many_;
    std::size_t argc_ = 0;
    napi_value this_ = nullptr;
    napi_value undefined_ = nullptr;
};

napi_value make_error(napi_env env, const HostError& e) {
    // The null passed as code below leaves the error without a `code` property.
    napi_value msg, err = nullptr;
    napi_create_string_utf8(env, e.text.data(), e.text.size(), &msg);
    switch (e.kind) {
        case ErrorKind::type_error:
            napi_create_type_error(env, nullptr, msg, &err);
            break;
        case ErrorKind::range_error:
            napi_create_range_error(env, nullptr, msg, &err);
            break;
        case ErrorKind::error:
            napi_create_error(env, nullptr, msg, &err);
            break;
    }
    return err;
}

// Returns null so that a callback can return the result directly; the engine ignores a return
// value while an exception is pending.
napi_value throw_error(napi_env env, const HostError& e) {
    napi_throw(env, make_error(env, e));
    return nullptr;
}

void finalize_wrapped(napi_env, void* data, void*) {
    std::unique_ptr<Wrapped> w(static_cast<Wrapped*>(data));
    // No caller is left to receive an error, so the result is dropped. An instance that script has
    // already disposed is disposed again here, so dispose() has to bear a second call.
    if (w->state) (void)w->state->dispose();
}

// A plain value; an instance only as a constructor's result, wrapped into `self`.
HostResult<napi_value> to_js(napi_env env, const Value& v, napi_value self) {
    napi_value out = nullptr;
    napi_status st = napi_ok;
    if (std::holds_alternative<Undefined>(v)) {
        st = napi_get_undefined(env, &out);
    } else if (std::holds_alternative<Null>(v)) {
        st = napi_get_null(env, &out);
    } else if (const bool* b = std::get_if<bool>(&v)) {
        st = napi_get_boolean(env, *b, &out);
    } else if (const double* d = std::get_if<double>(&v)) {
        st = napi_create_double(env, *d, &out);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
        st = napi_create_string_utf8(env, s->data(), s->size(), &out);
    } else {
        const Instance& inst = std::get<Instance>(v);
        // Only a constructor call passes its `this`; methods and Promise results pass null and so
        // have no object to wrap the state into.
        if (self == nullptr) {
            return fail(HostError{ErrorKind::error, "a member handed out an instance"});
        }
        const napi_type_tag tag = type_tag(*inst.cls);
        auto* w = new Wrapped{inst.state};
        st = napi_wrap(env, self, w, finalize_wrapped, nullptr, nullptr);
        // napi_wrap takes over `w` only when it succeeds, and finalize_wrapped deletes it later.
        // After a failure it must be deleted here.
        if (st != napi_ok) {
            delete w;
        } else {
            // The tag is what is_instance looks for; without it the members would reject the
            // object as a foreign receiver.
            st = napi_type_tag_object(env, self, &tag);
        }
        out = self;
    }
    if (st != napi_ok) return fail(HostError{ErrorKind::error, "could not make the result value"});
    return out;
}

// A running body keeps its receiver alive, as `this` stays alive in a pending JavaScript async
// method: a script that drops the object mid-call still gets every event the body emits.
napi_ref hold_receiver(napi_env env, napi_value self) {
    napi_valuetype type = napi_undefined;
    // Null means that there is nothing to release later: no receiver, one that is not an object,
    // or a reference that could not be made.
    if (self == nullptr || napi_typeof(env, self, &type) != napi_ok || type != napi_object) {
        return nullptr;
    }
    napi_ref ref = nullptr;
    if (napi_create_reference(env, self, 1, &ref) != napi_ok) return nullptr;
    return ref;
}

// Returns the Promise before the body has started. The queued item makes the body from the factory
// and starts it; the completion callback settles the Promise and lets the receiver go.
napi_value settle_later(napi_env env, EnvHost& host, TaskFactory factory, napi_value self) {
    napi_deferred deferred;
    napi_value promise;
    napi_create_promise(env, &deferred, &promise);
    napi_ref receiver = hold_receiver(env, self);
    // Bodies start in call order, from the UI-side queue rather than inside the call.
    host.post([env, &host, deferred, receiver, factory = std::move(factory)] {
        factory(host).start([env, deferred, receiver](Outcome outcome) {
            // The outcome can arrive long after the member call has returned and its handles are
            // gone, so the callback opens its own scope.
            napi_handle_scope scope;
            napi_open_handle_scope(env, &scope);
            if (outcome) {
                auto v = to_js(env, *outcome, nullptr);
                if (v) {
                    napi_resolve_deferred(env, deferred, *v);
                } else {
                    napi_reject_deferred(env, deferred, make_error(env, v.error()));
                }
            } else {
                napi_reject_deferred(env, deferred, make_error(env, outcome.error()));
            }
            // Done for either outcome; a strong reference left behind would keep the receiver from
            // ever being collected.
            if (receiver != nullptr) napi_delete_reference(env, receiver);
            napi_close_handle_scope(env, scope);
        });
    });
    return promise;
}

napi_value call_member(napi_env env, napi_callback_info info, const Binding& b, bool constructing) {
    NapiCall call(env, info, b);
    auto result = b.member->trampoline(call);
    // An error from the trampoline itself is thrown at once, for a Promise member too; only errors
    // of the running body reject the Promise.
    if (!result) return throw_error(env, result.error());
    // The type of the result decides between a Promise and a plain value; the row's `kind` is not
    // consulted.
    if (auto* factory = std::get_if<TaskFactory>(&*result)) {
        return settle_later(env, *b.host, std::move(*factory), call.self());
    }
    auto v = to_js(env, std::get<Value>(*result), constructing ? call.self() : nullptr);
    if (!v) return throw_error(env, v.error());
    return *v;
}

napi_value member_callback(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    // The binding is needed before a NapiCall can be built, so the info is read here for the data
    // pointer alone and again there for the arguments.
    napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
    return call_member(env, info, *static_cast<Binding*>(data), false);
}

napi_value constructor_callback(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    napi_value self;
    napi_get_cb_info(env, info, nullptr, nullptr, &self, &data);
    auto& cb = *static_cast<ClassBinding*>(data);
    if (cb.constructor == nullptr) {
        // A class without a constructor row is made by native code only.
        return throw_error(env, type_error(std::string(cb.cls->name) + ": Illegal constructor"));
    }
    return call_member(env, info, cb.constructor_binding, true);
}

napi_value dispose_callback(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    napi_value self;
    napi_get_cb_info(env, info, nullptr, nullptr, &self, &data);
    auto& cb = *static_cast<ClassBinding*>(data);
    auto state = state_of(env, self, *cb.cls);
    // Reached when dispose is called on a receiver that is not an instance of this class, for
    // instance after the method was detached from its object.
    if (!state) return throw_error(env, illegal_invocation(cb.dispose_context, cb.cls->name));
    // The state stays wrapped, so a later call reaches the same state object and gets whatever its
    // dispose() answers then.
    if (auto done = state->dispose(); !done) return throw_error(env, done.error());
    return nullptr;
}

napi_status set_length(napi_env env, napi_value fn, std::size_t arity);

// A function whose `length` is the member's declared arity (Node-API makes every function's 0).
napi_status make_function(napi_env env, const char* name, napi_callback cb, void* data,
                          std::size_t arity, napi_value* out) {
    napi_status st = napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, data, out);
    if (st != napi_ok) return st;
    return set_length(env, *out, arity);
}

napi_status set_length(napi_env env, napi_value fn, std::size_t arity) {
    napi_value length;
    napi_create_uint32(env, static_cast<std::uint32_t>(arity), &length);
    // Configurable but neither writable nor enumerable, as JavaScript gives the `length` of its
    // own functions.
    napi_property_descriptor d{"length", nullptr, nullptr,           nullptr,
                               nullptr,  length,  napi_configurable, nullptr};
    return napi_define_properties(env, fn, 1, &d);
}

// Members go on the prototype (or the namespace object) as plain functions and getters, not
// through napi_define_class, whose signature checks would throw the engine's own text for a
// receiver of another class before the trampoline could word it.
napi_status define_members(napi_env env, EnvHost& host, const ClassDescriptor* cls,
                           std::string_view owner, std::span<const MemberEntry> members,
                           napi_value target) {
    for (const MemberEntry& m : members) {
        // define_class handles a class's constructor row. In a namespace the same form marks an
        // ordinary function, which must not be skipped.
        if (cls != nullptr && m.form == MemberForm::constructor) continue;
        // Filled in after it is in the deque, because its address there is what the callback
        // receives on each call.
        Binding& b = host.bindings.emplace_back();
        b.host = &host;
        b.member = &m;
        b.cls = cls;
        b.context = std::string(owner) + "." + std::string(m.name);
        napi_value fn;
        napi_status st =
            make_function(env, m.name.data(), member_callback, &b, m.params.size(), &fn);
        if (st != napi_ok) return st;
        napi_property_descriptor d{};
        d.utf8name = m.name.data();
        // There is no setter, so an assignment throws in strict-mode code and does nothing
        // elsewhere.
        if (m.form == MemberForm::getter) {
            d.getter = member_callback;
            d.data = &b;
            d.attributes = napi_configurable;
        } else {
            d.value = fn;
            // Class methods stay out of enumeration, as in a JavaScript class; namespace functions
            // are enumerable like the properties of an object literal.
            d.attributes = cls != nullptr ? napi_default_method : napi_default_jsproperty;
        }
        st = napi_define_properties(env, target, 1, &d);
        if (st != napi_ok) return st;
    }
    return napi_ok;
}

// Names in the descriptors are literals, so their data() ends in a NUL as Node-API needs.
napi_status define_class(napi_env env, EnvHost& host, const ClassDescriptor& cls, napi_value* out) {
    ClassBinding& cb = host.classes.emplace_back();
    cb.host = &host;
    cb.cls = &cls;
    cb.dispose_context = std::string(cls.name) + ".dispose";
    std::size_t arity = 0;
    // Without a constructor row the arity stays 0 and cb.constructor null; among several such rows
    // the last would count.
    for (const MemberEntry& m : cls.members) {
        if (m.form != MemberForm::constructor) continue;
        cb.constructor = &m;
        cb.constructor_binding = {&host, &m, &cls, "new " + std::string(cls.name)};
        arity = m.params.size();
    }
    napi_status st = napi_define_class(env, cls.name.data(), cls.name.size(), constructor_callback,
                                       &cb, 0, nullptr, out);
    if (st != napi_ok) return st;
    if ((st = set_length(env, *out, arity)) != napi_ok) return st;
    napi_value proto, dispose;
    if ((st = napi_get_named_property(env, *out, "prototype", &proto)) != napi_ok) return st;
    if ((st = define_members(env, host, &cls, cls.name, cls.members, proto)) != napi_ok) return st;
    // Each class gets this method without a row for it. It is defined after the rows and would
    // replace one of the same name.
    if ((st = make_function(env, "dispose", dispose_callback, &cb, 0, &dispose)) != napi_ok) {
        return st;
    }
    napi_property_descriptor d{"dispose",           nullptr, nullptr, nullptr, nullptr, dispose,
                               napi_default_method, nullptr};
    return napi_define_properties(env, proto, 1, &d);
}

napi_status define_namespace(napi_env env, EnvHost& host, const NamespaceDescriptor& ns,
                             napi_value* out) {
    napi_status st = napi_create_object(env, out);
    if (st != napi_ok) return st;
    // The null class tells define_members to keep constructor-form rows and to use the attributes
    // of plain properties.
    return define_members(env, host, nullptr, ns.name, ns.members, *out);
}

void delete_host(napi_env, void* data, void*) {
    delete static_cast<EnvHost*>(data);
}

}  // namespace

// Returns false at the first checked step that fails. Once the instance data is set the
// environment owns the host, which is why later failures do not delete it. The bindings point into
// the descriptor tables, so those must live as long as the environment, while `module` itself is
// only read during the call.
bool export_module(napi_env env, napi_value exports, const ModuleDescriptor& module) {
    auto* host = new EnvHost();
    host->env = env;
    if (napi_set_instance_data(env, host, delete_host, nullptr) != napi_ok) {
        delete host;
        return false;
    }
    napi_value name, key;
    napi_create_string_utf8(env, "kavrel-wuvm queue", NAPI_AUTO_LENGTH, &name);
    // No JavaScript function is attached because run_queued does the work, with the host as its
    // context. The 0 means no size limit and the 1 is the initial count of threads using the
    // queue.
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, host,
                                        run_queued, &host->queue) != napi_ok) {
        return false;
    }
    // A new queue starts out referenced and would keep the process alive; this brings it in line
    // with `held` starting at 0.
    napi_unref_threadsafe_function(env, host->queue);
    host->queue_door = std::make_shared<QueueDoor>(host->queue);
    // Hooks run last-added first, so the door shuts before the queue is torn down.
    napi_add_env_cleanup_hook(env, shut_door, new std::shared_ptr<QueueDoor>(host->queue_door));
    napi_create_string_utf8(env, "kavrel listeners", NAPI_AUTO_LENGTH, &name);
    napi_create_symbol(env, name, &key);
    // The count of 1 keeps the symbol alive; until a listener is stored, no object has it as a
    // key.
    napi_create_reference(env, key, 1, &host->listeners_key);

    for (const ExportEntry& e : module.exports) {
        napi_value value;
        napi_status st = std::visit(
            [&](const auto* d) {
                if constexpr (std::is_same_v<decltype(d), const ClassDescriptor*>) {
                    return define_class(env, *host, *d, &value);
                } else {
                    return define_namespace(env, *host, *d, &value);
                }
            },
            e);
        if (st != napi_ok) return false;
        const std::string_view n = export_name(e);
        // The copy supplies the terminating NUL, which a string_view does not promise.
        if (napi_set_named_property(env, exports, std::string(n).c_str(), value) != napi_ok) {
            return false;
        }
    }
    return true;
}

}  // namespace kavrel::wuvm::host::napi
