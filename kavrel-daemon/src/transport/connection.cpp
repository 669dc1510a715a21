#include "transport/connection.h"

#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "platform/line_stream.h"
#include "runtime/task.h"
#include "text/characters.h"
#include "text/utf8.h"
#include "transport/admission.h"
#include "transport/pushers.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<void> run_server_pipe_writer(OutgoingQueue::Receiver queue,
                                             std::shared_ptr<platform::PipeSocket> socket) {
    (void)co_await platform::run_line_writer(*socket, std::move(queue));
}

asio::awaitable<void> serve_pipe_connection(platform::PipeStream stream,
                                            std::shared_ptr<DaemonState> state) {
    state->attached_clients.fetch_add(1);
    // The reader and the writer share the socket; both run on this task's strand.
    auto socket = std::make_shared<platform::PipeSocket>(std::move(stream.socket));
    const asio::any_io_executor strand = co_await asio::this_coro::executor;

    std::pair<OutgoingSender, OutgoingQueue::Receiver> queue = OutgoingQueue::make();
    OutgoingSender sender = std::move(queue.first);
    runtime::TaskHandle<void> writer = runtime::spawn_task(
        strand, run_server_pipe_writer(std::move(queue.second), socket), "pipe-writer");
    SharedConnection connection = share_connection(new_connection_record(false));
    runtime::TaskHandle<void> sessions_pusher =
        spawn_sessions_changed_pusher(state, connection, sender);

    {
        platform::LineReader<platform::PipeSocket> reader(*socket, 8192);
        for (;;) {
            bool authenticated = false;
            {
                auto record = co_await connection->lock();
                authenticated = record->authenticated;
            }
            auto line = co_await reader.read_line(authenticated ? kAuthenticatedLineLimit
                                                                : kUnauthenticatedLineLimit);
            if (!line) break;  // end of input, a read error or an over-long line
            if (!text::utf8::is_valid(*line)) break;
            const std::string_view text = platform::trim_line_end(*line);
            if (text::trim_white_space(text).empty()) continue;
            if (!co_await handle_client_message(text, state, connection, sender)) break;
        }
    }

    sessions_pusher.abort();
    connection.reset();
    { OutgoingSender released = std::move(sender); }
    (void)co_await writer.join();
    state->attached_clients.fetch_sub(1);
}

}  // namespace kavrel::daemon
