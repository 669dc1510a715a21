// Lines through a Unix stream socket: one write per message (the baseline) against the gathered
// writer, each read back by a LineReader on another thread. Prints messages per second of both
// and their ratio.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_stream.h"
#include "runtime/outgoing_item.h"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Queue = kavrel::runtime::OutgoingQueue;

constexpr std::size_t kLineBytes = 200;

// The vector holds one item and is reused for each message, so every write call carries a single
// line. The loop ends when the queue gives nothing more or a write reports an error.
asio::awaitable<void> write_one_by_one(Socket& socket, Queue::Receiver queue) {
    kavrel::platform::LineWriter writer(socket);
    std::vector<kavrel::runtime::OutgoingItem> one(1);
    while (auto text = co_await queue.recv()) {
        one[0] = std::move(*text);
        if (co_await writer.write(one)) break;
    }
    // Gives the reading side its end of stream. The socket object lives on in run, so without this
    // count_lines would keep waiting and the reader thread could not be joined.
    socket.shutdown(Socket::shutdown_send);
}

asio::awaitable<void> write_gathered(Socket& socket, Queue::Receiver queue) {
    co_await kavrel::platform::run_line_writer(socket, std::move(queue));
    socket.shutdown(Socket::shutdown_send);
}

asio::awaitable<void> count_lines(Socket& socket, std::size_t& count) {
    kavrel::platform::LineReader reader(socket, 65536);
    while (co_await reader.read_line(kavrel::platform::kNoLineLimit)) ++count;
}

// Messages per second through the socket with the given writer.
template <class Writer>
double run(Writer writer, std::size_t messages) {
    // One context and one thread per side, so that writing and reading can overlap.
    asio::io_context writing_side, reading_side;
    Socket out(writing_side), in(reading_side);
    asio::local::connect_pair(out, in);
    auto [sender, receiver] = Queue::make();
    // A plain counter is enough: only the reader thread changes it, and it is read here after that
    // thread is joined.
    std::size_t received = 0;

    const auto start = std::chrono::steady_clock::now();
    // Both coroutines are spawned before the threads start, because run() returns at once on a
    // context without work.
    asio::co_spawn(writing_side, writer(out, std::move(receiver)), asio::detached);
    asio::co_spawn(reading_side, count_lines(in, received), asio::detached);
    std::thread writer_thread([&] { writing_side.run(); });
    std::thread reader_thread([&] { reading_side.run(); });
    const std::string line(kLineBytes, 'x');
    for (std::size_t i = 0; i < messages; ++i) {
        if (!sender.push(line)) break;
    }
    // Drops the sender, which ends the queue once its lines are taken and lets the writer finish.
    // It must come before the joins, or they would wait forever.
    sender = {};
    writer_thread.join();
    reader_thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A rate is reported only if every line arrived; 2,000,000 lines in 0.5 s would give 4,000,000
    // per second.
    if (received != messages) {
        std::fprintf(stderr, "lost lines: %zu of %zu\n", received, messages);
        std::exit(1);
    }
    return static_cast<double>(messages) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    const double baseline = run(write_one_by_one, messages);
    const double gathered = run(write_gathered, messages);
    std::printf("%zu lines of %zu bytes over a Unix stream socket\n", messages, kLineBytes);
    std::printf("one write per line (baseline): %8.2f M lines/s\n", baseline / 1e6);
    std::printf("gathered writes:               %8.2f M lines/s\n", gathered / 1e6);
    std::printf("ratio gathered/baseline:       %8.2f\n", gathered / baseline);
}
