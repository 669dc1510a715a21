// Worker link throughput: "session/update" agent_message_chunk lines (64-byte texts) that one
// worker process writes, through the link's output reader (line framing, JSON parse, routing),
// the update translation and the session bus, to one receiver. The worker is the fake worker,
// writing its lines in 64 KiB chunks so that its own system calls count little; the clock runs
// from the request that starts the flood until the receiver has seen all N text_delta events.
//
// Baseline, same run, same bus settings, same texts: the same N text_delta events published
// straight through SessionBus::publish, as the mock engine publishes its turns, to one receiver.
// The ratio is the worker's events per second over the baseline's: the share of the bus's own
// speed that a worker's stream reaches. A second baseline is the mock engine itself: echo turns
// back to back on a bus with one receiver (five events a turn, all counted), and the ratio of the
// worker's rate to that one.
//
// --threads N: only the rows of an io_context of N threads (for running it in a loop under load).
// "behind" is the most events the worker's receiver was behind when it looked for more: past the
// bus's hold of 4096 it would have lost the oldest.
//
// A last row runs four turns of 100,000 chunks each (the bus's status busy, then idle, around
// each) to two app clients served as the daemon serves them, each through the session's
// fan-out, an event pusher and a connection queue: one reads all; the other never reads, its
// queue full from the start, and attaches anew every 300 ms (its pusher stopped, a new one
// started on the same queue, as a second attach does). The clock runs until the reading client
// has all. Baseline, same run: the same turns with the reading client alone. What the second
// client costs the first, a turn, is to stay within one of the stream's bounded waits for a
// receiver far behind (250 ms).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/acp/acp_worker.h"
#include "engine/mock/mock_engine.h"
#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "transport/connection_state.h"
#include "transport/pushers.h"

namespace {

namespace asio = boost::asio;
using kavrel::daemon::AcpWorker;
using kavrel::daemon::EventReceiver;
using kavrel::daemon::MockEngine;
using kavrel::daemon::SessionBus;
using kavrel::daemon::WorkerCommand;
namespace wire = kavrel::wire;

constexpr std::size_t kTextBytes = 64;

std::shared_ptr<SessionBus> new_bus() {
    wire::SessionMeta meta;
    meta.session_id = "bench";
    meta.cwd = "/home/user/project";
    meta.engine = "python";
    return SessionBus::create("0190a1b2-c3d4-7e5f-8a9b-111111111111", meta, 2048, 8 << 20);
}

constexpr std::string_view kTextDeltaKind = R"("event":{"type":"text_delta")";

struct Tally {
    std::atomic<long> deltas = 0;  // read by the direct publisher on another thread
    long lagged = 0;               // events the receiver lost because it fell more than 4096 behind
    std::size_t most_behind = 0;   // the receiver's largest backlog, where it was looked at
};

void count(const kavrel::daemon::SharedEvent& event, Tally& tally) {
    // The bus keeps only the text; the kind is the event's first member.
    if (event->text().find(kTextDeltaKind) != std::string_view::npos) ++tally.deltas;
}

// Until `events` text_delta events have arrived or been skipped. Received as the daemon's event
// pusher receives them: what has arrived in one take, and a few looks (letting other work run)
// before parking, since a parked receiver costs its publisher a wake for every event.
// `bus`, when given: the bus whose backlog is looked at before each take.
asio::awaitable<void> receive_all(EventReceiver& receiver, long events, Tally& tally,
                                  const SessionBus* bus = nullptr) {
    constexpr std::size_t kBatch = 256;
    constexpr int kLooksBeforeParking = 16;
    std::vector<kavrel::daemon::SharedEvent> arrived;
    while (tally.deltas.load() + tally.lagged < events) {
        if (bus) tally.most_behind = std::max(tally.most_behind, bus->unread());
        arrived.clear();
        for (int look = 0; look < kLooksBeforeParking && arrived.empty(); ++look) {
            if (look > 0) co_await asio::post(asio::use_awaitable);
            tally.lagged += static_cast<long>(receiver.try_recv_many(arrived, kBatch));
        }
        if (arrived.empty()) {
            auto next = co_await receiver.recv();
            if (!next) {
                if (next.error().kind != kavrel::runtime::RecvError::Kind::Lagged) co_return;
                tally.lagged += static_cast<long>(next.error().skipped);
                continue;
            }
            arrived.push_back(std::move(*next));
        }
        for (const auto& event : arrived) count(event, tally);
    }
}

struct Run {
    double seconds = 0;
    Tally tally;
};

asio::awaitable<void> worker_flood(WorkerCommand cmd, std::filesystem::path home, long events,
                                   Run& run) {
    auto spawned = co_await AcpWorker::spawn(std::move(cmd), home, false);
    if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().display());
    auto bus = new_bus();
    auto worker = co_await AcpWorker::bind(std::move(*spawned), "bench", bus, true);
    worker->tables->turn_running = true;  // as during a prompt turn
    EventReceiver receiver = (co_await bus->attach(std::nullopt, std::nullopt)).events;
    const auto start = std::chrono::steady_clock::now();
    auto reply = co_await worker->send_request("go", kavrel::json::Value());
    if (!reply) throw std::runtime_error("go failed: " + reply.error().display());
    co_await receive_all(receiver, events, run.tally, bus.get());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)co_await reply->reply();
}

// A publish that finds the bus free never suspends, so after each batch the publisher steps
// aside until the receiver is less than a batch behind: it never loses events to the
// broadcast's capacity. A worker is paced only by the link's own waits for a receiver far
// behind; what its receiver loses is counted and fails the run.
asio::awaitable<void> publish_all(std::shared_ptr<SessionBus> bus, long events,
                                  const Tally& tally) {
    constexpr long kBatch = 1024;
    const std::string text(kTextBytes, 'x');
    for (long i = 0; i < events; ++i) {
        wire::SessionEventKind event = wire::event::TextDelta{text};
        (void)co_await bus->publish(std::move(event));
        if (i % kBatch == kBatch - 1) {
            while (i + 1 - tally.deltas.load() > kBatch) co_await asio::post(asio::use_awaitable);
        }
    }
}

asio::awaitable<void> direct_publish(long events, Run& run) {
    auto bus = new_bus();
    EventReceiver receiver = (co_await bus->attach(std::nullopt, std::nullopt)).events;
    auto executor = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(executor, publish_all(bus, events, run.tally), asio::detached);
    co_await receive_all(receiver, events, run.tally);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Echo turns until at least `events` events were published, never more than a few turns ahead
// of the receiver, so that none is lost to the broadcast's capacity.
asio::awaitable<void> mock_turns(std::shared_ptr<MockEngine> engine, long events,
                                 const std::atomic<long>& seen) {
    long published = 0;
    while (published < events) {
        std::vector<wire::PromptAttachment> none;
        (void)co_await engine->prompt("hello", std::move(none), std::nullopt);
        published += 5;
        while (published - seen.load() > 1024) co_await asio::post(asio::use_awaitable);
    }
}

asio::awaitable<void> mock_engine_rate(long events, Run& run, long& counted) {
    auto bus = new_bus();
    auto engine = MockEngine::create(bus);
    EventReceiver receiver = (co_await bus->attach(std::nullopt, std::nullopt)).events;
    std::atomic<long> seen = 0;
    auto executor = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(executor, mock_turns(engine, events, seen), asio::detached);
    while (seen.load() < events) {
        auto next = co_await receiver.recv();
        if (!next) {
            if (next.error().kind != kavrel::runtime::RecvError::Kind::Lagged) break;
            run.tally.lagged += static_cast<long>(next.error().skipped);
            continue;
        }
        ++seen;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counted = seen.load();
    // Let the last turn end before the bus goes.
    while (engine->turn_running.load()) co_await asio::post(asio::use_awaitable);
}

// The daemon runs one io_context on several threads; so do both sides here.
void run_on_io(asio::awaitable<void> body, int threads) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (std::thread& t : extra) t.join();
    if (failure) std::rethrow_exception(failure);
}

// A fake-worker script: answer initialize, then on each of `turns` "go" write `chunks` chunks
// and reply.
WorkerCommand flood_command(const std::filesystem::path& dir, int turns, long chunks) {
    const std::filesystem::path script = dir / "flood-script";
    std::ofstream out(script);
    out << "expect initialize\nreply {}\n";
    for (int turn = 0; turn < turns; ++turn) {
        out << "expect go\nsend_many " << chunks
            << R"( {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench",)"
            << R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")"
            << std::string(kTextBytes, 'x') << "\"}}}}\nreply {}\n";
    }
    WorkerCommand cmd;
    cmd.program = KAVREL_FAKE_WORKER;
    cmd.args = {script.string()};
    return cmd;
}

// ---- app clients through the fan-out, one of them re-attaching ----

namespace daemon = kavrel::daemon;

constexpr int kTurns = 4;
constexpr long kTurnChunks = 100000;
constexpr auto kReattachEvery = std::chrono::milliseconds(300);
constexpr auto kBoundedWait = std::chrono::milliseconds(250);

// Counts the text_delta lines the connection's writer would send, until `deltas` have come.
asio::awaitable<void> read_client(daemon::OutgoingQueue::Receiver queue, long deltas,
                                  std::atomic<long>& seen) {
    std::vector<kavrel::runtime::OutgoingItem> texts;
    while (seen.load() < deltas) {
        texts.clear();
        if (!co_await queue.recv_all(texts)) co_return;
        long found = 0;
        for (const kavrel::runtime::OutgoingItem& text : texts) {
            const std::string_view view = text.text();
            for (std::size_t at = view.find(kTextDeltaKind); at != std::string_view::npos;
                 at = view.find(kTextDeltaKind, at + kTextDeltaKind.size())) {
                ++found;
            }
        }
        seen += found;
    }
}

// Attached to the session, as a daemon's connection is; the pusher pushes through a gated
// sender of `queue`, as the attach arm's does.
daemon::EventPusherHandle attach_pusher(const asio::any_io_executor& executor,
                                        daemon::BusAttachment attached,
                                        const daemon::OutgoingSender& queue) {
    auto [sender, gate] = queue.gated();
    daemon::EventPusherHandle pusher;
    pusher.gate = std::move(gate);
    pusher.task = kavrel::runtime::spawn_task(
        executor, daemon::run_event_pusher(std::move(attached.events),
                                           attached.response.snapshot_seq.value_or(0),
                                           std::move(sender), std::move(attached.fanout)));
    return pusher;
}

// A client that never reads, its queue full from the start, attaching anew every
// kReattachEvery until `done`: the new pusher in, then the one it replaces stopped.
asio::awaitable<void> reattach_while_stalled(std::shared_ptr<SessionBus> bus,
                                             const std::atomic<bool>& done) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto [queue, never_read] = daemon::OutgoingQueue::make();
    for (int i = 0; i < 1024; ++i) (void)queue.push(std::string("{}"));
    daemon::EventPusherHandle pusher;
    asio::steady_timer timer(executor);
    while (!done.load()) {
        daemon::BusAttachment attached = co_await bus->attach(std::nullopt, std::nullopt);
        daemon::EventPusherHandle replaced =
            std::exchange(pusher, attach_pusher(executor, std::move(attached), queue));
        replaced.stop();
        timer.expires_after(kReattachEvery);
        co_await timer.async_wait(asio::use_awaitable);
    }
    pusher.stop();
}

wire::SessionEventKind status(wire::SessionStatus to) {
    return wire::event::SessionStatusChanged{to};
}

// How long the reading client took to have every delta, and how many it never had: a
// client that falls further behind than the fan-out holds loses batches to a lag.
struct ClientTurns {
    double seconds = 0;
    long missing = 0;
};

// Long past any run's time: the deltas that have not come by then were lost.
constexpr auto kDeltasLimit = std::chrono::seconds(60);

// The turns to a reading client, beside a re-attaching one when `reattaching`.
asio::awaitable<ClientTurns> turns_to_clients(WorkerCommand cmd, std::filesystem::path home,
                                              bool reattaching) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto spawned = co_await AcpWorker::spawn(std::move(cmd), home, false);
    if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().display());
    auto bus = new_bus();
    auto worker = co_await AcpWorker::bind(std::move(*spawned), "bench", bus, true);
    auto [queue, to_writer] = daemon::OutgoingQueue::make();
    daemon::EventPusherHandle reading_pusher =
        attach_pusher(executor, co_await bus->attach(std::nullopt, std::nullopt), queue);
    std::atomic<long> seen = 0;
    constexpr long kAll = kTurns * kTurnChunks;
    kavrel::runtime::TaskHandle<void> reader =
        kavrel::runtime::spawn_task(executor, read_client(std::move(to_writer), kAll, seen));
    std::atomic<bool> done = false;
    kavrel::runtime::TaskHandle<void> other;
    if (reattaching) {
        other = kavrel::runtime::spawn_task(executor, reattach_while_stalled(bus, done));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int turn = 0; turn < kTurns; ++turn) {
        (void)co_await bus->publish(status(wire::SessionStatus::busy));
        worker->tables->turn_running = true;
        auto reply = co_await worker->send_request("go", kavrel::json::Value());
        if (!reply) throw std::runtime_error("go failed: " + reply.error().display());
        (void)co_await reply->reply();
        worker->tables->turn_running = false;
        (void)co_await bus->publish(status(wire::SessionStatus::idle));
    }
    asio::steady_timer timer(executor);
    const auto limit = std::chrono::steady_clock::now() + kDeltasLimit;
    while (seen.load() < kAll && std::chrono::steady_clock::now() < limit) {
        timer.expires_after(std::chrono::microseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    }
    ClientTurns result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.missing = kAll - seen.load();
    done = true;
    if (other) (void)co_await other.join();
    reading_pusher.stop();
    // The reader waits for more until its queue has no sender left.
    queue = daemon::OutgoingSender();
    (void)co_await reader.join();
    co_return result;
}

asio::awaitable<void> store(asio::awaitable<ClientTurns> body, ClientTurns& out) {
    out = co_await std::move(body);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<int> thread_counts{1, 2, 4};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            thread_counts = {std::max(1, std::atoi(argv[++i]))};
        }
    }
    const long events = quick ? 100000 : 300000;
    char pattern[] = "/tmp/kavrel-worker-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "home");

    std::printf(
        "worker link: %ld agent_message_chunk lines (%zu-byte texts) from the fake worker,\n"
        "through the output reader, translation and bus to one receiver, per row\n"
        "baseline: the same text_delta events published straight on a bus (as the mock engine\n"
        "does) to one receiver; mock: the mock engine's echo turns on a bus, every event to one\n"
        "receiver; threads: the io_context's threads; best of 3 rounds each\n\n",
        events, kTextBytes);
    std::printf("%-8s %16s %7s %16s %7s %16s %7s\n", "threads", "worker events/s", "behind",
                "direct events/s", "ratio", "mock events/s", "ratio");
    int status = 0;
    std::string lost;
    std::optional<double> daemon_ratio;  // at the daemon's own thread count
    for (int threads : thread_counts) {
        // Best of three rounds each, the two sides taking turns.
        double worker_best = 0;
        double direct_best = 0;
        double mock_best = 0;
        std::size_t most_behind = 0;
        for (int round = 0; round < 3; ++round) {
            Run worker;
            Run direct;
            Run mock;
            long mock_events = 0;
            run_on_io(worker_flood(flood_command(dir, 1, events), dir / "home", events, worker),
                      threads);
            run_on_io(direct_publish(events, direct), threads);
            run_on_io(mock_engine_rate(events, mock, mock_events), threads);
            most_behind = std::max(most_behind, worker.tally.most_behind);
            const std::string at =
                " at " + std::to_string(threads) + " threads, round " + std::to_string(round + 1);
            for (const auto& [name, run] : {std::pair<const char*, const Run*>{"worker", &worker},
                                            {"direct", &direct},
                                            {"mock", &mock}}) {
                if (run->tally.lagged != 0) {
                    lost +=
                        "\n" + std::to_string(run->tally.lagged) + " " + name + " events lost" + at;
                }
            }
            // A receiver whose bus closed before all had come ends short without a lag.
            for (const auto& [name, run] :
                 {std::pair<const char*, const Run*>{"worker", &worker}, {"direct", &direct}}) {
                const long missing = events - run->tally.deltas.load() - run->tally.lagged;
                if (missing != 0) {
                    lost += "\n" + std::to_string(missing) + " " + name + " events never came" + at;
                }
            }
            if (mock.tally.lagged != 0) status = 1;
            if (round == 0 || mock.seconds < mock_best) mock_best = mock.seconds;
            if (worker.tally.deltas != events || direct.tally.deltas != events) status = 1;
            if (round == 0 || worker.seconds < worker_best) worker_best = worker.seconds;
            if (round == 0 || direct.seconds < direct_best) direct_best = direct.seconds;
        }
        const double w = events / worker_best;
        const double d = events / direct_best;
        const double m = events / mock_best;
        std::printf("%-8d %16.0f %7zu %16.0f %7.2f %16.0f %7.2f\n", threads, w, most_behind, d,
                    w / d, m, w / m);
        if (threads == 2) daemon_ratio = w / d;
    }
    // A receiver that fell more than the broadcast's capacity behind lost events: no figure.
    if (status != 0) std::printf("\nevents were lost:%s\n", lost.c_str());
    std::printf("\ntargets:\n");
    if (daemon_ratio) {
        std::printf("  2 threads: the worker >= 1/3 of the direct rate: %.2f  %s\n", *daemon_ratio,
                    *daemon_ratio >= 1.0 / 3.0 ? "met" : "MISSED");
    } else {
        std::printf("  2 threads: the worker >= 1/3 of the direct rate: not run\n");
    }
    std::printf("  no event lost: %s\n", status == 0 ? "met" : "MISSED");

    // Best of `rounds` each, the two taking turns, on the daemon's two threads.
    const int rounds = quick ? 1 : 3;
    double alone_best = 0;
    double beside_best = 0;
    std::string client_lost;
    for (int round = 0; round < rounds; ++round) {
        ClientTurns alone;
        ClientTurns beside;
        run_on_io(
            store(turns_to_clients(flood_command(dir, kTurns, kTurnChunks), dir / "home", false),
                  alone),
            2);
        run_on_io(
            store(turns_to_clients(flood_command(dir, kTurns, kTurnChunks), dir / "home", true),
                  beside),
            2);
        for (const auto& [name, run] :
             {std::pair<const char*, const ClientTurns*>{"alone", &alone}, {"beside", &beside}}) {
            if (run->missing == 0) continue;
            client_lost += "\n  " + std::to_string(run->missing) + " deltas the reading client " +
                           name + " never had, round " + std::to_string(round + 1);
        }
        if (round == 0 || alone.seconds < alone_best) alone_best = alone.seconds;
        if (round == 0 || beside.seconds < beside_best) beside_best = beside.seconds;
    }
    const double cost_ms = (beside_best - alone_best) * 1000.0 / kTurns;
    const double bound_ms = std::chrono::duration<double, std::milli>(kBoundedWait).count();
    std::printf(
        "\napp clients through the fan-out, %d turns of %ld chunks, 2 threads, best of %d:\n"
        "  the reading client alone:                             %7.3f s\n"
        "  beside one that re-attaches every %lld ms, never read: %7.3f s  (%.2fx)\n",
        kTurns, kTurnChunks, rounds, alone_best, static_cast<long long>(kReattachEvery.count()),
        beside_best, beside_best / alone_best);
    // The two runs' times each spread by some tens of ms on a busy machine.
    std::printf(
        "  the re-attaching client costs the other <= one wait (%.0f ms) a turn, 20%% over for\n"
        "  the spread of the runs: %.0f ms  %s\n",
        bound_ms, cost_ms, cost_ms <= 1.2 * bound_ms ? "met" : "MISSED");
    if (!client_lost.empty()) status = 1;
    std::printf("  the reading client had every delta: %s%s\n",
                client_lost.empty() ? "met" : "MISSED", client_lost.c_str());
    std::filesystem::remove_all(dir);
    return status;
}
