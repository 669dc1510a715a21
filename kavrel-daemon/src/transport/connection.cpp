#include "transport/connection.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "platform/line_stream.h"
#include "rpc/line_source.h"
#include "runtime/task.h"
#include "transport/admission.h"
#include "transport/connection_deadline.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

asio::awaitable<void> run_server_pipe_writer(OutgoingQueue::Receiver queue,
                                             std::shared_ptr<platform::PipeSocket> socket) {
    // A client that waits for each answer finds the writer waiting with nothing queued: the
    // replies of the reader's turn are then written in that turn (the reader shares this
    // writer's strand).
    (void)co_await platform::run_line_writer(*socket, std::move(queue),
                                             platform::InlineWrites::when_parked);
}

asio::awaitable<void> serve_pipe_connection(platform::PipeStream stream,
                                            std::shared_ptr<DaemonState> state) {
    // The reader and the writer share the socket; both run on this task's strand.
    auto socket = std::make_shared<platform::PipeSocket>(std::move(stream.socket));
    // Uncounted before the socket closes.
    const AttachedClient attached(*state);
    const asio::any_io_executor strand = co_await asio::this_coro::executor;

    std::pair<OutgoingSender, OutgoingQueue::Receiver> queue = OutgoingQueue::make();
    runtime::TaskHandle<void> writer = runtime::spawn_task(
        strand, run_server_pipe_writer(std::move(queue.second), socket), "pipe-writer");
    {
        // A client that has not completed its handshake in time loses the connection: closing
        // the socket ends the reader and the writer alike.
        ConnectionDeadline deadline(strand, state->handshake_limit, [&socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
        // A line that is no UTF-8 ends the connection, as an over-long one does.
        // The connection's runtime has one thread, where the reactor completes its reads.
        rpc::LineSource<platform::PipeSocket> source(*socket, {.limit = kUnauthenticatedLineLimit,
                                                               .end_at_bad_utf8 = true,
                                                               .await_when_drained = true});
        auto authenticated = [&source, &deadline] {
            deadline.disarm();
            source.set_limit(kAuthenticatedLineLimit);
        };
        co_await serve_app_connection(source, state, std::move(queue.first), false, authenticated);
    }
    (void)co_await writer.join();
}

}  // namespace kavrel::daemon
