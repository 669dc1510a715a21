#pragma once

// The one shape of the daemon's accept loops: the local pipe's, the app WebSocket's and the AHP
// endpoint's.
//
//   co_await run_accept_loop(listener, *state, where, start, log);
//
// Until the shutdown signal is set, the loop takes the listener's next client, its descriptor
// close-on-exec from the first moment (the listener's own work), as a socket on the executor
// `where()` names for it, and hands it to `start`, which starts its connection and returns.
// A client whose connection cannot start is logged and dropped; the loop goes on. After a
// failed accept the loop ends when the listener can never accept again; after any other, such
// as running out of descriptors, it pauses a moment and accepts again. A loop with work of its
// own beside its clients gives it as `other` (see NoOtherWork). The listener is closed when the
// loop ends.

#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "state/daemon_state.h"

namespace kavrel::daemon {

// The errors after which a listener can never accept again (it was closed, or is no listening
// socket). Every other one passes: with no descriptor or memory left (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) the pending clients wait in the backlog until connections end and free some.
bool is_final_accept_error(const boost::system::error_code& ec);

// The pause before accepting again; true when the shutdown signal came first.
boost::asio::awaitable<bool> pause_before_accepting_again(const DaemonState& state);

// What a loop says of its troubles, each at warn level; an empty text says nothing.
struct AcceptLoopLog {
    std::string_view start_failed;  // followed by ": " and the exception's text
    std::string_view stops;         // a final accept error, followed by " err=" and its text
    std::string_view pausing;       // the first failure of a stretch, as `stops`
};

// Work a loop waits for beside its clients: `next()` gives an awaitable, whose result `take`
// gets, returning an awaitable<bool>: false ends the loop. No client is taken meanwhile. This
// one has none.
struct NoOtherWork {};

template <typename Listener, typename Where, typename Start, typename Other = NoOtherWork>
boost::asio::awaitable<void> run_accept_loop(Listener& listener, const DaemonState& state,
                                             Where where, Start start, AcceptLoopLog log = {},
                                             Other other = {}) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Accepted = typename decltype(listener.accept(where()))::value_type;
    bool failing = false;  // since the last accept that worked
    while (!state.shutdown.is_set()) {
        const boost::asio::any_io_executor home = where();
        std::optional<Accepted> accepted;
        if constexpr (std::is_same_v<Other, NoOtherWork>) {
            auto woke = co_await (state.shutdown.wait() || listener.accept(home));
            if (woke.index() == 0) break;
            accepted.emplace(std::get<1>(std::move(woke)));
        } else {
            auto woke = co_await (state.shutdown.wait() || listener.accept(home) || other.next());
            if (woke.index() == 0) break;
            if (woke.index() == 2) {
                const bool go_on = co_await other.take(std::get<2>(std::move(woke)));
                if (!go_on) break;
                continue;
            }
            accepted.emplace(std::get<1>(std::move(woke)));
        }
        if (!*accepted) {
            const boost::system::error_code ec = accepted->error();
            if (is_final_accept_error(ec)) {
                if (!log.stops.empty()) spdlog::warn("{} err={}", log.stops, ec.message());
                break;
            }
            if (!failing && !log.pausing.empty()) {
                spdlog::warn("{} err={}", log.pausing, ec.message());
            }
            failing = true;
            if (co_await pause_before_accepting_again(state)) break;
            continue;
        }
        failing = false;
        try {
            start(std::move(**accepted));
        } catch (const std::exception& e) {
            if (!log.start_failed.empty()) spdlog::warn("{}: {}", log.start_failed, e.what());
        }
    }
    listener.close();
}

}  // namespace kavrel::daemon
