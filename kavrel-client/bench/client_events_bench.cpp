// The C++ side of the native client benchmark: the same turns as the JavaScript listener sees
// them, received by DaemonClient straight from its session streams.
//
//   kavrel-client-events-bench HOME SESSIONS TURNS
//
// Connects to the running daemon of HOME, creates SESSIONS sessions, attaches each and runs
// TURNS prompts on each, all sessions at once; prints one JSON line: {"events", "seconds",
// "per_sec", "p50_ms", "p99_ms"}, latency being the wall clock at receipt minus the envelope's
// timestamp.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/daemon_client.h"
#include "runtime/task.h"

namespace asio = boost::asio;
using namespace kavrel;

namespace {

// One session's figures. Each session's receive coroutine writes its own Tally and no other, so
// two threads can run the sessions without a lock; run reads them once the session tasks are
// joined.
struct Tally {
    std::uint64_t events = 0;
    std::vector<double> latency_ms;
};

// Ends after the given number of TurnFinished events, or earlier when the stream yields nothing.
// The tally is held by reference and must outlive the coroutine.
asio::awaitable<void> receive(client::SessionEventStream events, std::uint32_t turns,
                              Tally& tally) {
    std::uint32_t finished = 0;
    while (finished < turns) {
        auto envelope = co_await events.recv();
        if (!envelope) break;
        ++tally.events;
        // Both times become doubles before the subtraction, so a timestamp ahead of this clock
        // gives a negative latency instead of wrapping.
        tally.latency_ms.push_back(double(now_epoch_ms()) - double(envelope->timestamp_ms));
        if (std::holds_alternative<wire::event::TurnFinished>(envelope->event)) ++finished;
    }
}

asio::awaitable<void> one_session(std::shared_ptr<client::DaemonClient> daemon, std::string home,
                                  std::uint32_t turns, Tally& tally) {
    wire::CreateSessionRequest create;
    create.cwd = home;
    auto created = co_await daemon->create_session(std::move(create));
    // A session that cannot be created or attached ends here with its tally at zero; the final
    // line then counts fewer events and reports no error.
    if (!created) co_return;
    wire::AttachRequest attach;
    attach.session_id = created->session_id;
    auto attached = co_await daemon->attach(std::move(attach));
    if (!attached) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Spawned before the first prompt, so events are taken and timed while the loop below is still
    // waiting on prompts.
    auto receiver = runtime::spawn_task(
        executor, receive(std::move(attached->events), turns, tally), "receive");
    for (std::uint32_t i = 0; i < turns; ++i) {
        (void)co_await daemon->prompt(created->session_id, "hello");
    }
    (void)co_await receiver.join();
}

asio::awaitable<std::string> run(std::string home, std::uint32_t sessions, std::uint32_t turns) {
    client::ConnectOptions options;
    options.client_name = "kavrel-client-events-bench";
    options.home = home;
    auto opened = co_await client::DaemonClient::connect(std::move(options));
    if (!opened) co_return "connect: " + opened.error().message();
    std::shared_ptr<client::DaemonClient> daemon = *opened;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Sized once, before any task starts: the tasks hold references to the elements, which growing
    // the vector would invalidate.
    std::vector<Tally> tallies(sessions);
    // Started after the connect, so the seconds cover creating and attaching the sessions as well
    // as their turns.
    const auto start = std::chrono::steady_clock::now();
    std::vector<runtime::TaskHandle<void>> running;
    for (std::uint32_t s = 0; s < sessions; ++s) {
        running.push_back(
            runtime::spawn_task(executor, one_session(daemon, home, turns, tallies[s]), "session"));
    }
    for (auto& task : running) (void)co_await task.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Tally all;
    for (Tally& t : tallies) {
        all.events += t.events;
        all.latency_ms.insert(all.latency_ms.end(), t.latency_ms.begin(), t.latency_ms.end());
    }
    std::sort(all.latency_ms.begin(), all.latency_ms.end());
    // Takes the sample at the rounded-down index of the sorted list: with 10 samples, 0.5 gives
    // index 4 and 0.99 gives index 8, not the largest. The empty check comes first because size()
    // - 1 would wrap.
    auto at = [&](double q) {
        return all.latency_ms.empty()
                   ? 0.0
                   : all.latency_ms[std::size_t(q * (all.latency_ms.size() - 1))];
    };
    co_return fmt::format(
        "{{\"events\":{},\"seconds\":{:.3f},\"per_sec\":{:.0f},\"p50_ms\":{:.1f},\"p99_ms\":{:.1f}}"
        "}",
        all.events, seconds, all.events / seconds, at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: kavrel-client-events-bench HOME SESSIONS TURNS\n");
        return 2;
    }
    asio::io_context context;
    // Queued before either thread calls context.run(), which would return at once if it found no
    // work.
    std::future<std::string> done = asio::co_spawn(
        context, run(argv[1], std::stoul(argv[2]), std::stoul(argv[3])), asio::use_future);
    std::thread second([&] { context.run(); });
    context.run();
    second.join();
    const std::string line = done.get();
    fmt::print("{}\n", line);
    // A result line opens with a brace and exits 0; the "connect: " text exits 1.
    return line.starts_with("{") ? 0 : 1;
}
