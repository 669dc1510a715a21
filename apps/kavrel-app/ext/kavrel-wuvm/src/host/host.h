#pragma once

// The script host as the native module sees it: the values a member call hands over and gives
// back, the errors it throws, held functions, class instances' native state and the UI-side
// services (task queue and timer). Nothing here names a JavaScript engine; the Node-API side
// lives in napi/.
//
//   HostResult<Returned> trampoline(CallContext& call);   // one per member, see descriptors.h

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "host/file_dialog.h"

namespace kavrel::wuvm::host {

enum class ValueKind { undefined, null, boolean, number, string, array, function, object };

// Thrown as TypeError, RangeError or Error with the text as message.
enum class ErrorKind { type_error, range_error, error };

struct HostError {
    ErrorKind kind = ErrorKind::error;
    std::string text;

    bool operator==(const HostError&) const = default;
};

inline HostError type_error(std::string text) {
    return {ErrorKind::type_error, std::move(text)};
}

template <class T>
using HostResult = Result<T, HostError>;

struct ClassDescriptor;

// The native side of one class instance. The host releases it when the object is finalized
// or disposed.
class NativeState {
  public:
    virtual ~NativeState() = default;
    // Releases what the state holds; fails (and keeps it) while the state is borrowed.
    virtual HostResult<void> dispose() = 0;
};

struct Undefined {
    bool operator==(const Undefined&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
// A new instance of a class around its native state.
struct Instance {
    std::shared_ptr<NativeState> state;
    const ClassDescriptor* cls = nullptr;
};

using Value = std::variant<Undefined, Null, bool, double, std::string, Instance>;

// A JavaScript function held by the object it was given to. Calling it passes one string;
// its result and any exception it throws are dropped. A function whose holder is gone is not
// called.
class FunctionHandle {
  public:
    virtual ~FunctionHandle() = default;
    virtual void call(std::string_view text) = 0;
};
using Function = std::shared_ptr<FunctionHandle>;

class UiTask;
class Host;
// What a Promise member's trampoline hands back: the body, made when the host runs it.
using TaskFactory = std::function<UiTask(Host&)>;
using Returned = std::variant<Value, TaskFactory>;

// The way back to the UI thread from any other thread, such as the bridge runtime's.
class UiDoor {
  public:
    virtual ~UiDoor() = default;
    // Any thread. Runs `fn` later on the UI thread; dropped once the host has gone.
    virtual void post(std::function<void()> fn) = 0;
};

// The UI thread's services. Everything here is called on the UI thread.
class Host {
  public:
    virtual ~Host() = default;
    // Runs `fn` later on the UI thread; calls run in the order they were posted.
    virtual void post(std::function<void()> fn) = 0;
    // Calls `fn` on the UI thread once `ms` milliseconds have passed; other UI work runs
    // meanwhile.
    virtual void start_timer(std::uint32_t ms, std::function<void()> fn) = 0;
    // Shows the open-file dialog without blocking the UI thread; `done` runs on it afterwards.
    virtual void open_file_dialog(FileDialogOptions options,
                                  std::function<void(FileDialogResult)> done) = 0;
    // A door for other threads. What comes through it does not keep the process alive.
    virtual std::shared_ptr<UiDoor> door() = 0;
    // Keeps the process alive until the matching release(), as a Promise waiting for a reply
    // on another thread should.
    virtual void hold() = 0;
    virtual void release() = 0;
};

// One member call, as the host gives it to the trampoline. Index i past the last argument
// reads as undefined.
class CallContext {
  public:
    virtual ~CallContext() = default;

    virtual ValueKind kind(std::size_t i) = 0;
    // The exact JavaScript type only: text of a string, boolean of a boolean, number of a number.
    virtual std::string text(std::size_t i) = 0;
    virtual bool boolean(std::size_t i) = 0;
    virtual double number(std::size_t i) = 0;
    // The host's short description of a value, for "got ..." in error texts.
    virtual std::string describe(std::size_t i) = 0;

    // The native state of `this` when it is an instance of `cls`, else null.
    virtual std::shared_ptr<NativeState> this_state(const ClassDescriptor& cls) = 0;
    // Argument i (a function) held by `this`, which must be an instance of a registered class.
    virtual Function hold_function(std::size_t i) = 0;

    // The member's context in error texts ("DaemonBridge.attach", "new DaemonBridge") and the
    // name of its parameter i.
    virtual std::string_view context() = 0;
    virtual std::string_view param_name(std::size_t i) = 0;

    virtual Host& host() = 0;
};

}  // namespace kavrel::wuvm::host
