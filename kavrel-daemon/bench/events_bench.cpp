// Session events from the engine to attached clients over the pipe, in-process, with the
// daemon's own code: MockEngine echo turns back to back publish into a SessionBus; the
// session's fan-out batches them; per client the daemon's event pusher fills the connection's
// outgoing queue with the batches and the pipe writer sends it over a connected Unix socket; a
// reader thread per client reads every line whole and scans its "seq" until it has seen the
// last event.
//
//   1. events/s to 1, 4 and 16 clients (the publisher keeps within the broadcast's capacity
//      of the slowest client, so no client skips, and counts how often it waited for it);
//   2. publish-to-read latency of one text_delta at a time, one client (median, p99);
//   3. attach with a full replay log (2048 text_delta events) and the attach reply's text;
//   4. baseline: the same notification lines, same count, written to Unix socketpairs by one
//      thread per socket with writev of many lines per call, read by the same reader code.
//
// Ratios are the bus figure over the baseline's, so 1.0 would mean the bus costs nothing
// beyond the socket. --threads N sets the runtime's threads (2, as in the daemon),
// --connection-threads N, --pushers-on-publisher and --all-on-publisher where the clients run
// (below; by default as in the daemon); --profile runs only the one-client row
// (--profile-clients N the row of N clients) and --profile-engine only the engine with nobody
// attached, for perf.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/mock/mock_engine.h"
#include "rpc/rpc.h"
#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "transport/connection.h"
#include "transport/pushers.h"

namespace {

namespace asio = boost::asio;
using namespace kavrel::daemon;
namespace wire = kavrel::wire;
namespace rpc = kavrel::rpc;
namespace runtime = kavrel::runtime;
using Clock = std::chrono::steady_clock;

const std::string kEpoch = "0190a1b2-c3d4-7e5f-8a9b-111111111111";
constexpr std::uint64_t kNoTarget = std::numeric_limits<std::uint64_t>::max();
// Events the publisher may be ahead of the slowest client: below the broadcast's capacity.
constexpr std::uint64_t kWindow = 3072;
// How long the publisher waits when it is that far ahead: ~1.5 ms of events, so 10 us is fine.
constexpr std::chrono::microseconds kWindowPause{10};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::shared_ptr<SessionBus> new_bus() {
    wire::SessionMeta meta;
    meta.session_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    meta.cwd = "/home/user/project";
    meta.engine = "mock";
    return SessionBus::create(kEpoch, meta, 2048, 8 << 20);
}

// ---- the client side, shared by the bus runs and the baseline ----

struct ReaderResult {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;  // lines whose seq did not follow the previous one
    std::uint64_t last_seq = 0;
    Clock::time_point done;
};

// What the latency run hands the reader: where to put the time each line was read.
struct LatencyProbe {
    std::atomic<std::uint64_t> seen_seq{0};
    std::atomic<Clock::rep> read_at{0};
};

std::uint64_t scan_seq(std::string_view line) {
    const std::size_t at = line.find("\"seq\":");
    if (at == std::string_view::npos) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = at + 6; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        seq = seq * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    return seq;
}

// Reads lines until one has seq >= target_seq or `max_lines` were read. `seen` (when given)
// follows the last seq read, once per read call.
ReaderResult read_lines(int fd, std::uint64_t target_seq, std::uint64_t max_lines,
                        std::atomic<std::uint64_t>* seen, LatencyProbe* probe) {
    ReaderResult r;
    std::vector<char> buffer(64 * 1024);
    std::string carry;  // the start of a line that did not end in the last read
    bool sequenced = false;
    auto take = [&](std::string_view line) {
        const std::uint64_t seq = scan_seq(line);
        if (sequenced && seq != r.last_seq + 1) ++r.gaps;
        sequenced = true;
        r.last_seq = seq;
        ++r.lines;
        r.bytes += line.size() + 1;
        if (probe) {
            probe->read_at.store(Clock::now().time_since_epoch().count());
            probe->seen_seq.store(seq);
        }
    };
    while (r.last_seq < target_seq && r.lines < max_lines) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t feed = chunk.find('\n');
            if (feed == std::string_view::npos) {
                carry.append(chunk);
                break;
            }
            if (carry.empty()) {
                take(chunk.substr(0, feed));
            } else {
                carry.append(chunk.substr(0, feed));
                take(carry);
                carry.clear();
            }
            chunk.remove_prefix(feed + 1);
        }
        if (seen) seen->store(r.last_seq, std::memory_order_relaxed);
    }
    r.done = Clock::now();
    return r;
}

struct SocketPair {
    int server = -1;
    int client = -1;
};

SocketPair socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    return SocketPair{fds[0], fds[1]};
}

struct Row {
    double events_per_s = 0;
    double mb_per_s = 0;  // per client
    double bytes_per_event = 0;
    std::uint64_t gaps = 0;
    std::uint64_t waits = 0;  // times the publisher waited for the slowest client
};

Row summarise(const std::vector<ReaderResult>& results, std::uint64_t events,
              Clock::time_point start) {
    Row row;
    Clock::time_point end = start;
    std::uint64_t bytes = 0;
    for (const ReaderResult& r : results) {
        end = std::max(end, r.done);
        bytes += r.bytes;
        row.gaps += r.gaps;
        if (r.lines != events) row.gaps += events > r.lines ? events - r.lines : r.lines - events;
    }
    const double s = seconds(end - start);
    row.events_per_s = static_cast<double>(events) / s;
    row.bytes_per_event = static_cast<double>(bytes) / static_cast<double>(results.size()) /
                          static_cast<double>(events);
    row.mb_per_s = static_cast<double>(bytes) / static_cast<double>(results.size()) / s / 1e6;
    return row;
}

// ---- the daemon side ----

// An io_context run by `threads` threads, like the daemon's runtime.
class Runtime {
  public:
    explicit Runtime(int threads) : io_(threads), work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        for (std::thread& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Where the clients run. By default as the daemon serves its app connections: each client's
// writer on one of 8 runtimes of one thread each, a client on the next in turn, and the
// pushers on the publisher's runtime. --connection-threads N sets how many runtimes, and puts
// the pushers there too unless --pushers-on-publisher is given as well; --all-on-publisher
// (or --connection-threads 0) runs everything on the publisher's runtime.
int g_connection_threads = 8;
bool g_pushers_on_publisher = true;

class ConnectionRuntimes {
  public:
    explicit ConnectionRuntimes(asio::any_io_executor publisher)
        : publisher_(std::move(publisher)) {
        for (int i = 0; i < g_connection_threads; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& context : contexts_) threads_.emplace_back([&c = *context] { c.run(); });
    }
    ~ConnectionRuntimes() {
        work_.clear();
        for (std::thread& t : threads_) t.join();
    }
    asio::any_io_executor next() {
        if (contexts_.empty()) return publisher_;
        return contexts_[next_++ % contexts_.size()]->get_executor();
    }

  private:
    asio::any_io_executor publisher_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// One attached client as the daemon serves it: pusher -> outgoing queue -> pipe writer.
struct ServedClient {
    runtime::TaskHandle<void> pusher;
    runtime::TaskHandle<void> writer;
    int client_fd = -1;
};

asio::awaitable<void> attach_client(std::shared_ptr<SessionBus> bus,
                                    asio::any_io_executor connection, ServedClient& out) {
    SocketPair pair = socket_pair();
    auto socket = std::make_shared<kavrel::platform::PipeSocket>(connection);
    socket->assign(asio::local::stream_protocol(), pair.server);
    auto [sender, receiver] = OutgoingQueue::make();
    out.writer = runtime::spawn_task(
        connection, run_server_pipe_writer(std::move(receiver), socket), "pipe-writer");
    BusAttachment attached = co_await bus->attach(std::nullopt, std::nullopt);
    const std::uint64_t threshold = attached.response.snapshot_seq.value_or(0);
    const asio::any_io_executor publisher = co_await asio::this_coro::executor;
    out.pusher =
        runtime::spawn_task(g_pushers_on_publisher ? publisher : connection,
                            run_event_pusher(std::move(attached.events), threshold,
                                             std::move(sender), std::move(attached.fanout)),
                            "event-pusher");
    out.client_fd = pair.client;
}

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> body) {
    return asio::co_spawn(ex, std::move(body), asio::use_future).get();
}

std::uint64_t current_seq(const std::shared_ptr<SessionBus>& bus, asio::any_io_executor ex) {
    auto body = [](std::shared_ptr<SessionBus> b) -> asio::awaitable<std::uint64_t> {
        wire::SessionStateSnapshot s = co_await b->snapshot();
        co_return s.snapshot_seq;
    };
    return run_on(ex, body(bus));
}

std::uint64_t slowest(const std::vector<std::unique_ptr<std::atomic<std::uint64_t>>>& seen) {
    std::uint64_t low = kNoTarget;
    for (const auto& s : seen) low = std::min(low, s->load(std::memory_order_relaxed));
    return low;
}

// Echo turns back to back, never more than kWindow events ahead of the slowest client; returns
// how many times it waited for it.
asio::awaitable<std::uint64_t> run_turns(
    std::shared_ptr<MockEngine> engine, int turns, std::uint64_t events_per_turn,
    std::uint64_t first_seq, const std::vector<std::unique_ptr<std::atomic<std::uint64_t>>>* seen) {
    std::uint64_t published = first_seq;
    std::uint64_t waits = 0;
    for (int i = 0; i < turns; ++i) {
        while (seen && published > slowest(*seen) + kWindow) {
            ++waits;
            // Lets the pushers and writers run, on this thread too when it is the only one. A
            // short timer, not a post: re-posting itself in a loop would make the publisher
            // compete with them for the runtime's queue, which no engine of the daemon does.
            asio::steady_timer pause(co_await asio::this_coro::executor, kWindowPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        std::vector<wire::PromptAttachment> none;
        (void)co_await engine->prompt("hello", std::move(none), std::nullopt);
        published += events_per_turn;
    }
    co_return waits;
}

struct BusSetup {
    std::shared_ptr<SessionBus> bus = new_bus();
    std::shared_ptr<MockEngine> engine = MockEngine::create(bus);
};

std::uint64_t learn_events_per_turn(asio::any_io_executor ex) {
    BusSetup s;
    const std::uint64_t before = current_seq(s.bus, ex);
    (void)run_on(ex, run_turns(s.engine, 10, 0, 0, nullptr));
    return (current_seq(s.bus, ex) - before) / 10;
}

void close_clients(std::vector<ServedClient>& clients, BusSetup& setup, asio::any_io_executor ex) {
    setup.engine.reset();
    setup.bus.reset();  // closes the broadcast: the pushers end, then the writers
    auto join_all = [](std::vector<ServedClient>& all) -> asio::awaitable<void> {
        for (ServedClient& c : all) {
            (void)co_await c.pusher.join();
            (void)co_await c.writer.join();
        }
    };
    run_on(ex, join_all(clients));
    for (ServedClient& c : clients) ::close(c.client_fd);
}

Row bus_row(asio::any_io_executor ex, int client_count, int turns, std::uint64_t per_turn) {
    BusSetup setup;
    std::vector<ServedClient> clients(static_cast<std::size_t>(client_count));
    ConnectionRuntimes connections(ex);
    for (ServedClient& c : clients) run_on(ex, attach_client(setup.bus, connections.next(), c));
    const std::uint64_t first = current_seq(setup.bus, ex);
    const std::uint64_t events = static_cast<std::uint64_t>(turns) * per_turn;
    const std::uint64_t target = first + events;

    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> seen;
    for (int i = 0; i < client_count; ++i) {
        seen.push_back(std::make_unique<std::atomic<std::uint64_t>>(first));
    }
    std::vector<ReaderResult> results(clients.size());
    std::vector<std::thread> readers;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        readers.emplace_back([&, i] {
            results[i] =
                read_lines(clients[i].client_fd, target, kNoTarget, seen[i].get(), nullptr);
        });
    }
    const std::uint64_t waits = run_on(ex, run_turns(setup.engine, turns, per_turn, first, &seen));
    for (std::thread& t : readers) t.join();
    Row row = summarise(results, events, start);
    row.waits = waits;
    close_clients(clients, setup, ex);
    return row;
}

// The engine's turns with nobody attached: what the publishing side alone reaches.
double engine_alone(asio::any_io_executor ex, int turns, std::uint64_t per_turn) {
    BusSetup setup;
    const Clock::time_point start = Clock::now();
    (void)run_on(ex, run_turns(setup.engine, turns, per_turn, 0, nullptr));
    return static_cast<double>(turns) * static_cast<double>(per_turn) /
           seconds(Clock::now() - start);
}

// ---- baseline: the same lines straight over socketpairs ----

// The notification lines of `events` engine events, captured once, with line feeds.
std::vector<std::string> capture_lines(asio::any_io_executor ex, std::uint64_t events,
                                       std::uint64_t per_turn) {
    BusSetup setup;
    auto body = [](BusSetup& s, std::uint64_t wanted,
                   std::uint64_t per) -> asio::awaitable<std::vector<std::string>> {
        BusAttachment a = co_await s.bus->attach(std::nullopt, std::nullopt);
        std::vector<std::string> lines;
        for (std::uint64_t i = 0; i * per < wanted; ++i) {
            std::vector<wire::PromptAttachment> none;
            (void)co_await s.engine->prompt("hello", std::move(none), std::nullopt);
            for (auto next = a.events.try_recv(); next; next = a.events.try_recv()) {
                std::string line((*next)->notification);
                line.push_back('\n');
                lines.push_back(std::move(line));
            }
        }
        co_return lines;
    };
    return run_on(ex, body(setup, events, per_turn));
}

void write_lines(int fd, const std::vector<std::string>& cycle, std::uint64_t count) {
    constexpr std::size_t kPieces = 1024;
    constexpr std::size_t kWriteBytes = 256 * 1024;
    std::vector<iovec> iov;
    std::uint64_t next = 0;
    while (next < count) {
        iov.clear();
        std::size_t bytes = 0;
        while (next < count && iov.size() < kPieces && bytes < kWriteBytes) {
            const std::string& line = cycle[next % cycle.size()];
            iov.push_back(iovec{const_cast<char*>(line.data()), line.size()});
            bytes += line.size();
            ++next;
        }
        std::size_t first = 0;
        while (first < iov.size()) {
            const ssize_t n =
                ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
            if (n < 0) return;
            auto left = static_cast<std::size_t>(n);
            while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (left > 0) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
    }
}

Row baseline_row(const std::vector<std::string>& cycle, int reader_count, std::uint64_t events) {
    std::vector<SocketPair> pairs;
    for (int i = 0; i < reader_count; ++i) pairs.push_back(socket_pair());
    std::vector<ReaderResult> results(pairs.size());
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        threads.emplace_back([&, i] {
            results[i] = read_lines(pairs[i].client, kNoTarget, events, nullptr, nullptr);
        });
        threads.emplace_back([&, i] { write_lines(pairs[i].server, cycle, events); });
    }
    for (std::thread& t : threads) t.join();
    for (SocketPair& p : pairs) {
        ::close(p.server);
        ::close(p.client);
    }
    Row row = summarise(results, events, start);
    row.gaps = 0;  // the cycle repeats its seqs on purpose
    return row;
}

// ---- latency ----

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Percentiles p;
    p.median_us = samples[samples.size() / 2];
    p.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return p;
}

Percentiles bus_latency(asio::any_io_executor ex, int samples) {
    BusSetup setup;
    std::vector<ServedClient> clients(1);
    ConnectionRuntimes connections(ex);
    run_on(ex, attach_client(setup.bus, connections.next(), clients[0]));
    LatencyProbe probe;
    std::thread reader([&] {
        (void)read_lines(clients[0].client_fd, kNoTarget, static_cast<std::uint64_t>(samples),
                         nullptr, &probe);
    });
    std::vector<double> us;
    const std::string delta(100, 'x');
    std::atomic<Clock::rep> published_at{0};
    for (int i = 0; i < samples; ++i) {
        auto one = [](std::shared_ptr<SessionBus> bus, std::string text,
                      std::atomic<Clock::rep>& at) -> asio::awaitable<std::uint64_t> {
            wire::SessionEventKind event = wire::event::TextDelta{std::move(text)};
            at.store(Clock::now().time_since_epoch().count());
            SharedEvent made = co_await bus->publish(std::move(event));
            co_return made->seq;
        };
        const std::uint64_t seq = run_on(ex, one(setup.bus, delta, published_at));
        while (probe.seen_seq.load() < seq) std::this_thread::yield();
        const Clock::duration d{probe.read_at.load() - published_at.load()};
        us.push_back(seconds(d) * 1e6);
    }
    reader.join();
    close_clients(clients, setup, ex);
    return percentiles(std::move(us));
}

// The same with the bare socket: a writer thread writes one line, the reader reads it.
Percentiles baseline_latency(const std::string& line, int samples) {
    SocketPair pair = socket_pair();
    LatencyProbe probe;
    std::thread reader([&] {
        (void)read_lines(pair.client, kNoTarget, static_cast<std::uint64_t>(samples), nullptr,
                         &probe);
    });
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        const Clock::rep at = Clock::now().time_since_epoch().count();
        if (::write(pair.server, line.data(), line.size()) < 0) break;
        // Every line holds the same seq: wait for a read time after this write's start.
        while (probe.read_at.load() <= at) std::this_thread::yield();
        us.push_back(seconds(Clock::duration{probe.read_at.load() - at}) * 1e6);
    }
    reader.join();
    ::close(pair.server);
    ::close(pair.client);
    return percentiles(std::move(us));
}

// ---- attach with replay ----

struct AttachFigures {
    double attach_us = 0;  // median
    double reply_us = 0;   // median, the reply's JSON text from the response
    std::size_t reply_bytes = 0;
    std::size_t replayed = 0;
};

AttachFigures attach_replay(asio::any_io_executor ex, int rounds) {
    auto bus = new_bus();
    auto fill = [](std::shared_ptr<SessionBus> b) -> asio::awaitable<void> {
        const std::string delta(200, 'y');
        for (int i = 0; i < 2048; ++i) {
            wire::SessionEventKind event = wire::event::TextDelta{delta};
            (void)co_await b->publish(std::move(event));
        }
    };
    run_on(ex, fill(bus));
    auto body = [](std::shared_ptr<SessionBus> b, int n) -> asio::awaitable<AttachFigures> {
        std::vector<double> attach_us;
        std::vector<double> reply_us;
        AttachFigures f;
        for (int i = 0; i < n; ++i) {
            const Clock::time_point t0 = Clock::now();
            BusAttachment a = co_await b->attach(std::optional<std::string>(kEpoch),
                                                 std::optional<std::uint64_t>(0));
            const Clock::time_point t1 = Clock::now();
            f.replayed = a.replayed.size();
            // As the daemon answers an attach: the reply's value inside a success reply.
            rpc::RpcResponse response =
                rpc::rpc_success_response(kavrel::json::Value(static_cast<std::int64_t>(i + 1)),
                                          std::move(a).reply_value().value());
            std::string text;
            response.serialize_text(text);
            const Clock::time_point t2 = Clock::now();
            f.reply_bytes = text.size();
            attach_us.push_back(seconds(t1 - t0) * 1e6);
            reply_us.push_back(seconds(t2 - t1) * 1e6);
        }
        f.attach_us = percentiles(attach_us).median_us;
        f.reply_us = percentiles(reply_us).median_us;
        co_return f;
    };
    return run_on(ex, body(bus, rounds));
}

// Rounds per figure of the rows; the best is shown.
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int profile = 0;              // only the bus row of this many clients, for perf
    bool profile_engine = false;  // only the engine with nobody attached
    int threads = 2;              // as the daemon runs
    bool pushers_given = false;   // --pushers-on-publisher
    bool pushers_moved = false;   // --connection-threads: the pushers go there unless given
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--profile") == 0) profile = 1;
        if (std::strcmp(argv[i], "--profile-clients") == 0 && i + 1 < argc) {
            profile = std::atoi(argv[++i]);
        }
        if (std::strcmp(argv[i], "--profile-engine") == 0) profile_engine = true;
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--all-on-publisher") == 0) g_connection_threads = 0;
        if (std::strcmp(argv[i], "--connection-threads") == 0 && i + 1 < argc) {
            g_connection_threads = std::atoi(argv[++i]);
            pushers_moved = true;
        }
        if (std::strcmp(argv[i], "--pushers-on-publisher") == 0) pushers_given = true;
    }
    if (pushers_moved) g_pushers_on_publisher = pushers_given;
    const int turns = quick ? 40000 : 200000;
    Runtime rt(threads);
    const asio::any_io_executor ex = rt.executor();

    const std::uint64_t per_turn = learn_events_per_turn(ex);
    if (profile_engine) {
        for (int i = 0; i < 5; ++i) {
            std::printf("engine alone: %.0f events/s\n", engine_alone(ex, turns, per_turn));
        }
        return 0;
    }
    if (profile > 0) {
        for (int i = 0; i < 5; ++i) {
            const Row row = bus_row(ex, profile, turns, per_turn);
            std::printf("%d clients: %.0f events/s, %llu waits\n", profile, row.events_per_s,
                        static_cast<unsigned long long>(row.waits));
        }
        return 0;
    }
    const std::uint64_t events = static_cast<std::uint64_t>(turns) * per_turn;
    const std::vector<std::string> cycle = capture_lines(ex, 4096, per_turn);
    std::size_t cycle_bytes = 0;
    for (const std::string& l : cycle) cycle_bytes += l.size();

    const std::string layout =
        g_connection_threads == 0
            ? std::string("everything on the publisher's runtime")
            : "writers on " + std::to_string(g_connection_threads) +
                  " connection runtimes, pushers on " +
                  (g_pushers_on_publisher ? "the publisher's runtime (as the daemon)" : "them too");
    std::printf(
        "session events to attached clients over the pipe (%d runtime threads, %d echo turns\n"
        "of %llu events per row = %llu events; MockEngine -> SessionBus -> the session's\n"
        "EventFanout -> per client run_event_pusher -> outgoing queue -> run_server_pipe_writer\n"
        "-> Unix socket -> a reader thread that reads every line whole and scans its seq).\n"
        "events/s: events published over the time until every client has read the last one;\n"
        "MB/s per client.\n"
        "baseline: the same notification lines (%zu captured, %.0f bytes each on average,\n"
        "cycled to the same count) written by one thread per socketpair with writev of up to\n"
        "1024 lines / 256 KiB per call, read by the same reader code. waits: how often the\n"
        "publisher was %llu events ahead of the slowest client and waited for it (0: the\n"
        "publisher, not the clients, set the rate).\n"
        "clients: %s.\n\n",
        threads, turns, static_cast<unsigned long long>(per_turn),
        static_cast<unsigned long long>(events), cycle.size(),
        static_cast<double>(cycle_bytes) / static_cast<double>(cycle.size()),
        static_cast<unsigned long long>(kWindow), layout.c_str());

    (void)bus_row(ex, 1, turns / 10, per_turn);  // warm up
    double engine = 0;
    for (int round = 0; round < kRounds; ++round) {
        engine = std::max(engine, engine_alone(ex, turns, per_turn));
    }
    std::printf("engine alone (no client attached): %.0f events/s\n\n", engine);
    std::printf("%-8s %14s %9s %8s %16s %9s %8s %7s %6s\n", "clients", "bus events/s", "bus MB/s",
                "B/event", "socket events/s", "sock MB/s", "B/event", "ratio", "waits");
    double one_client = 0;
    double one_ratio = 0;
    double sixteen_clients = 0;
    for (int clients : {1, 4, 16}) {
        // Best of a few rounds on each side, taking turns: a thread of this shared machine runs
        // at one speed or about half of it for seconds at a time, as it lands.
        Row bus;
        Row base;
        std::uint64_t gaps = 0;  // of every round: a skip in any of them shows
        for (int round = 0; round < kRounds; ++round) {
            const Row b = bus_row(ex, clients, turns, per_turn);
            gaps += b.gaps;
            if (b.events_per_s > bus.events_per_s) bus = b;
            const Row s = baseline_row(cycle, clients, events);
            if (s.events_per_s > base.events_per_s) base = s;
        }
        bus.gaps = gaps;
        const double ratio = bus.events_per_s / base.events_per_s;
        if (clients == 1) {
            one_client = bus.events_per_s;
            one_ratio = ratio;
        }
        if (clients == 16) sixteen_clients = bus.events_per_s;
        std::printf("%-8d %14.0f %9.1f %8.1f %16.0f %9.1f %8.1f %7.2f %6llu", clients,
                    bus.events_per_s, bus.mb_per_s, bus.bytes_per_event, base.events_per_s,
                    base.mb_per_s, base.bytes_per_event, ratio,
                    static_cast<unsigned long long>(bus.waits));
        if (bus.gaps)
            std::printf("  (%llu events missed!)", static_cast<unsigned long long>(bus.gaps));
        std::printf("\n");
    }

    const int samples = quick ? 2000 : 20000;
    const Percentiles lat = bus_latency(ex, samples);
    const Percentiles base_lat = baseline_latency(cycle[2], samples);
    std::printf(
        "\npublish -> client read, one text_delta at a time, one client, %d samples:\n"
        "  bus:    median %7.1f us   p99 %7.1f us\n"
        "  socket: median %7.1f us   p99 %7.1f us   (one write(2) of the line to its read)\n",
        samples, lat.median_us, lat.p99_us, base_lat.median_us, base_lat.p99_us);

    const AttachFigures att = attach_replay(ex, quick ? 50 : 300);
    std::printf(
        "\nattach with full replay (log of 2048 text_delta events of 200 bytes, after_seq 0):\n"
        "  SessionBus::attach: median %8.1f us (%zu events replayed)\n"
        "  attach reply text:  median %8.1f us (%zu bytes; reply_value + success response + "
        "text)\n",
        att.attach_us, att.replayed, att.reply_us, att.reply_bytes);

    std::printf("\ntargets:\n");
    std::printf("  >= 1,000,000 events/s with one client: %.0f  %s\n", one_client,
                one_client >= 1e6 ? "met" : "MISSED");
    std::printf("  >= 0.25 of the socket rate with one client: %.2f  %s\n", one_ratio,
                one_ratio >= 0.25 ? "met" : "MISSED");
    std::printf("  16 clients within 2x of one client: %.2fx  %s\n", one_client / sixteen_clients,
                sixteen_clients * 2 >= one_client ? "met" : "MISSED");
    return 0;
}
