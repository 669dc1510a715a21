/*
 * Feeds a local pipe listener and a loopback TCP listener into the shared run_accept_loop, handing
 * it one callback that picks an executor and one that starts a connection. The start callback
 * reads the executor back from the accepted socket and spawns the serving task there, so socket
 * and task share it.
 */
#include "lib/accept_loops.h"

#include <utility>

#include "runtime/task.h"
#include "transport/accept_loop.h"
#include "transport/connection.h"
#include "transport/websocket.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::any_io_executor ConnectionExecutors::next(const asio::any_io_executor& fallback) {
    if (executors_.empty()) return fallback;
    const asio::any_io_executor& chosen = executors_[next_];
    // With three executors the index runs 0, 1, 2, 0; the early return for an empty list also
    // keeps this modulus from being zero.
    next_ = (next_ + 1) % executors_.size();
    return chosen;
}

asio::awaitable<void> run_pipe_accept_loop(platform::PipeListener listener,
                                           std::shared_ptr<DaemonState> state,
                                           ConnectionExecutors executors) {
    // Held in the coroutine's frame because the callback below refers to it until the loop has
    // ended.
    const asio::any_io_executor fallback = state->executor;
    const auto where = [&] { return executors.next(fallback); };
    const auto start = [&state](platform::PipeStream client) {
        // Read before the client is moved from: within the spawn call the order of evaluating the
        // arguments would be unspecified.
        const asio::any_io_executor home = client.socket.get_executor();
        runtime::spawn_task(home, serve_pipe_connection(std::move(client), state),
                            "pipe-connection");
    };
    const AcceptLoopLog log{"could not start a pipe connection", {}, {}};
    co_await run_accept_loop(listener, *state, where, start, log);
}

asio::awaitable<void> run_tcp_accept_loop(platform::LoopbackListener listener,
                                          std::shared_ptr<DaemonState> state,
                                          ConnectionExecutors executors) {
    const asio::any_io_executor fallback = state->executor;
    const auto where = [&] { return executors.next(fallback); };
    const auto start = [&state](tcp::socket client) {
        const asio::any_io_executor home = client.get_executor();
        runtime::spawn_task(home, serve_websocket_connection(std::move(client), state),
                            "websocket-connection");
    };
    const AcceptLoopLog log{"could not start a WebSocket connection", {}, {}};
    co_await run_accept_loop(listener, *state, where, start, log);
}

}  // namespace kavrel::daemon
