#pragma once

// The road every Promise member of KavrelNativeClient takes: take the client handle, do the
// member's argument work, run one client task on the bridge runtime, and settle with the
// written result or one of the rejection texts.
//
//   return road_factory(std::move(cell),
//       [id, text](Client c) mutable { return ready(holding(c, c->prompt(id, text))); },
//       plain_text);

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "client/client_error.h"
#include "client/daemon_client.h"
#include "client_bridge/bridge_call.h"
#include "client_bridge/native_client_state.h"
#include "codec/js_text.h"
#include "host/host.h"
#include "host/ui_task.h"
#include "text/characters.h"

namespace kavrel::wuvm::client_bridge {

using host::HostResult;
using Client = std::shared_ptr<client::DaemonClient>;
using Cell = std::shared_ptr<NativeClientCell>;

inline constexpr std::string_view kNotConnected = "not connected to kavrel-daemon";
inline constexpr std::string_view kWorkerCancelled = "kavrel client worker cancelled";

// A rejection: an Error whose message is the text.
inline host::HostError rejection(std::string text) {
    return host::HostError{host::ErrorKind::error, std::move(text)};
}
inline host::HostError rejection(std::string_view text) {
    return rejection(std::string(text));
}

// The stored client, none when disconnected; the disposed or re-entrancy text as an Error.
inline HostResult<Client> client_handle(NativeClientCell& cell) {
    auto state = cell.borrow();
    if (!state) return fail(rejection(std::move(state).error().text));
    return (*state)->client_handle();
}

// A text given, without the white space around it, and none when nothing is left.
inline std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = text::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Runs `work` while holding the client, so the connection lives until the task ends.
template <class T>
asio::awaitable<T> holding(Client client, asio::awaitable<T> work) {
    T out = co_await std::move(work);
    client.reset();
    co_return out;
}

template <class R>
using Work = Result<asio::awaitable<R>, std::string>;

template <class R>
Work<R> ready(asio::awaitable<R> work) {
    return Work<R>(std::move(work));
}

namespace detail {
template <class R>
struct ValueOf;
template <class T>
struct ValueOf<Result<T, client::ClientError>> {
    using type = T;
};
}  // namespace detail

// The common road; `make` gives the client task (or the argument work's rejection text) and
// `write` the Promise's value.
template <class Make, class Write>
host::UiTask road(host::Host& host, Cell cell, Make make, Write write) {
    auto client = client_handle(*cell);
    if (!client) co_return fail(std::move(client).error());
    if (!*client) co_return fail(rejection(kNotConnected));
    auto work = make(std::move(*client));
    if (!work) co_return fail(rejection(std::move(work).error()));
    auto outcome = co_await on_bridge(host, std::move(*work));
    if (!outcome) co_return fail(rejection(kWorkerCancelled));
    if (!*outcome) co_return fail(rejection(client_error_message(outcome->error())));
    using T = typename detail::ValueOf<std::decay_t<decltype(*outcome)>>::type;
    if constexpr (std::is_void_v<T>) {
        co_return write();
    } else {
        co_return write(std::move(*outcome).value());
    }
}

template <class Make, class Write>
host::TaskFactory road_factory(Cell cell, Make make, Write write) {
    return [cell = std::move(cell), make = std::move(make),
            write = std::move(write)](host::Host& host) mutable {
        return road(host, std::move(cell), std::move(make), std::move(write));
    };
}

// The Promise values.
struct JsonText {
    template <class T>
    HostResult<host::Value> operator()(const T& v) const {
        return host::Value(client::codec::js_text(v));
    }
};
inline constexpr JsonText json_text;

struct PlainText {
    HostResult<host::Value> operator()(std::string s) const { return host::Value(std::move(s)); }
};
inline constexpr PlainText plain_text;

struct Boolean {
    HostResult<host::Value> operator()(bool b) const { return host::Value(b); }
};
inline constexpr Boolean boolean;

// Any successful reply.
struct True {
    HostResult<host::Value> operator()() const { return host::Value(true); }
};
inline constexpr True always_true;

}  // namespace kavrel::wuvm::client_bridge
