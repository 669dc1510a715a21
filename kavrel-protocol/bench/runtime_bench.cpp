// Connection output path: several producers push lines, one writer takes them. Compares the
// runtime's UnboundedQueue (the writer takes everything queued in one call) with Asio's own
// concurrent_channel (one receive per line), both on the same multi-threaded io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unbounded_queue.h"

namespace {

namespace asio = boost::asio;
using kavrel::runtime::UnboundedQueue;

constexpr int kThreads = 4;
constexpr int kProducers = 4;
constexpr int kPerProducer = 250000;
// 4 producers of 250000 lines make 1,000,000. The channel's writer counts up to this number to
// know when it is finished.
constexpr int kTotal = kProducers * kPerProducer;

const std::string kLine(200, 'x');

// Runs `setup` on `context` with kThreads threads; returns seconds until `done`.
template <class Setup>
double timed(asio::io_context& context, Setup setup) {
    // The writer coroutine fulfils this promise after its last line, which marks the end of the
    // measured time.
    std::promise<void> done;
    auto finished = done.get_future();
    auto start = std::chrono::steady_clock::now();
    // Must queue its work before the threads start, since run() returns when a context has nothing
    // to do.
    setup(context, done);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { context.run(); });
    finished.wait();
    // Taken before the joins, so winding down the threads is not measured, while starting them is.
    auto end = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(end - start).count();
}

// The sender is taken by value, so each producer owns a copy for as long as it runs. The queue
// ends when the last copy is gone, and that ends the writer's loop.
asio::awaitable<void> queue_producer(UnboundedQueue<std::string>::Sender out) {
    for (int i = 0; i < kPerProducer; ++i) {
        if (!out.push(kLine)) co_return;
        // Reposting lets other coroutines use the thread. It happens at i = 0, 256, 512 and so on,
        // 977 times per producer, and equally often in channel_producer.
        if (i % 256 == 0)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<void> queue_writer(UnboundedQueue<std::string>::Receiver in,
                                   std::promise<void>& done, std::size_t& bytes) {
    std::vector<std::string> batch;
    while (co_await in.recv_all(batch)) {
        // One extra byte per line, as for a line ending: 201 bytes each, 201,000,000 for a full
        // run.
        for (const std::string& line : batch) bytes += line.size() + 1;
        // Clearing keeps the vector's capacity.
        batch.clear();
    }
    done.set_value();
}

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

asio::awaitable<void> channel_producer(Channel& out, std::shared_ptr<int> alive) {
    for (int i = 0; i < kPerProducer; ++i) {
        // Tries the send that needs no suspension first and waits only if the channel cannot take
        // the line at once.
        if (!out.try_send(boost::system::error_code{}, kLine)) {
            co_await out.async_send(boost::system::error_code{}, kLine, asio::use_awaitable);
        }
        if (i % 256 == 0)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    (void)alive;
}

asio::awaitable<void> channel_writer(Channel& in, std::promise<void>& done, std::size_t& bytes) {
    // Ends by count, since no one closes the channel: a single line short of kTotal would leave it
    // waiting and the promise unset.
    for (int received = 0; received < kTotal; ++received) {
        std::string line = co_await in.async_receive(asio::use_awaitable);
        bytes += line.size() + 1;
    }
    done.set_value();
}

}  // namespace

int main() {
    std::size_t queue_bytes = 0;
    asio::io_context queue_context;
    double queue_s = timed(queue_context, [&](asio::io_context& context, std::promise<void>& done) {
        auto [tx, rx] = UnboundedQueue<std::string>::make();
        // Each coroutine gets a strand of its own, so its steps never overlap while different
        // coroutines run in parallel on the four threads.
        asio::co_spawn(asio::make_strand(context), queue_writer(std::move(rx), done, queue_bytes),
                       asio::detached);
        for (int p = 0; p < kProducers; ++p) {
            asio::co_spawn(asio::make_strand(context), queue_producer(tx), asio::detached);
        }
    });

    std::size_t channel_bytes = 0;
    // Declared before the channel so that it is destroyed after it.
    asio::io_context channel_context;
    // A buffer as large as the whole run, so that the channel never makes a sender wait.
    Channel channel_storage(channel_context, kTotal);
    Channel* channel = &channel_storage;
    double channel_s =
        timed(channel_context, [&](asio::io_context& context, std::promise<void>& done) {
            asio::co_spawn(asio::make_strand(context),
                           channel_writer(*channel, done, channel_bytes), asio::detached);
            auto alive = std::make_shared<int>(0);
            for (int p = 0; p < kProducers; ++p) {
                asio::co_spawn(asio::make_strand(context), channel_producer(*channel, alive),
                               asio::detached);
            }
        });

    // Millions of lines per second: 1,000,000 lines in 0.25 s give 4.00.
    double queue_rate = kTotal / queue_s / 1e6;
    double channel_rate = kTotal / channel_s / 1e6;
    std::printf("%d producers -> 1 writer, %d lines of %zu bytes, %d threads\n", kProducers, kTotal,
                kLine.size(), kThreads);
    std::printf("  UnboundedQueue + recv_all:         %7.2f M lines/s (%zu bytes)\n", queue_rate,
                queue_bytes);
    std::printf("  asio concurrent_channel (baseline): %7.2f M lines/s (%zu bytes)\n", channel_rate,
                channel_bytes);
    std::printf("  ratio: %.2f\n", queue_rate / channel_rate);
    // Equal byte totals show that both writers took the same amount of data; otherwise the exit
    // status is 1.
    return queue_bytes == channel_bytes ? 0 : 1;
}
