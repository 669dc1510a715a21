#include "transport/connection.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "platform/line_stream.h"
#include "rpc/line_source.h"
#include "runtime/task.h"
#include "transport/admission.h"
#include "transport/connection_deadline.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// A client that waits for each answer finds the writer waiting with nothing queued: the reader
// then writes the replies of its read itself, without the writer's wake-up and its look for
// more (two turns of the runtime before the write). What the socket does not take at once,
// and what a write that failed left, goes to the writer ahead of anything queued meanwhile; it
// writes that, or meets the failure again and ends.
WriteAtOnce pipe_write_at_once(std::shared_ptr<platform::PipeSocket> socket,
                               OutgoingSender output) {
    struct Direct {
        platform::LineWriter<platform::PipeSocket> writer;
        OutgoingSender output;
        std::shared_ptr<platform::PipeSocket> socket;
    };
    auto direct = std::make_shared<Direct>(
        Direct{platform::LineWriter<platform::PipeSocket>(*socket), std::move(output), socket});
    return [direct](std::vector<runtime::OutgoingItem>& batch) {
        if (!direct->output.receiver_waiting()) return false;
        (void)direct->writer.write_now(batch);
        for (auto rest = batch.rbegin(); rest != batch.rend(); ++rest) {
            (void)direct->output.push_front(std::move(*rest));
        }
        batch.clear();
        return true;
    };
}

}  // namespace

asio::awaitable<void> run_server_pipe_writer(OutgoingQueue::Receiver queue,
                                             std::shared_ptr<platform::PipeSocket> socket) {
    (void)co_await platform::run_line_writer(*socket, std::move(queue));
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
        WriteAtOnce write_at_once = pipe_write_at_once(socket, queue.first);
        co_await serve_app_connection(source, state, std::move(queue.first), false, authenticated,
                                      std::move(write_at_once));
    }
    (void)co_await writer.join();
}

}  // namespace kavrel::daemon
