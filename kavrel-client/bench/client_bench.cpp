// The desktop program's side of the daemon connection against the real kavrel-daemon, each
// figure beside a baseline measured in the same run:
//
//   1. reduce: the client's reader on every event line of real mock-engine turns (the peer's
//      scan of the line, the envelope from its params' text, as DaemonClient reads them) plus
//      the reducer, until each session holds a snapshot of 200 messages, as events per second,
//      beside the daemon's own one-client event rate over the pipe for those same events (a
//      raw reader attached to the sessions while the turns ran). Target: ratio >= 1.0, the
//      client keeps up.
//   2. connect: DaemonClient::connect against a running daemon (discovery files, pipe, peer
//      check, handshake) beside a raw socket connect writing the same handshake bytes and
//      reading the reply; median of many.
//   3. cold start: connect on a home where no daemon runs, to a ready connection (start,
//      readiness poll, handshake); median of a few, beside the warm connect.
//
//   kavrel-client-bench [--quick] [--daemon PATH]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/bridge_runtime.h"
#include "client/daemon_client.h"
#include "client/daemon_files.h"
#include "client/session_cache.h"
#include "codec/events.h"
#include "json/reader.h"
#include "json/record.h"
#include "platform/process.h"
#include "rpc/peer.h"
#include "runtime/task.h"
#include "wire/methods.h"

#ifndef KAVREL_DAEMON_BINARY
#define KAVREL_DAEMON_BINARY "kavrel-daemon"
#endif

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace client = kavrel::client;
namespace wire = kavrel::wire;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "kavrel-client-bench: %s\n", why.c_str());
    std::exit(1);
}

// Runs one coroutine on the bridge runtime and waits for its value.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> body) {
    co_return co_await std::move(body);
}
template <class T>
T run(asio::awaitable<T> body) {
    return *asio::co_spawn(client::bridge_runtime().executor(), optional_of(std::move(body)),
                           asio::use_future)
                .get();
}

struct Home {
    fs::path path;
    explicit Home(const std::string& tag) {
        path = fs::temp_directory_path() /
               ("kavrel-client-bench-" + std::to_string(::getpid()) + "-" + tag);
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Home() {
        // Ends the daemon and waits for its lock before the home goes.
        (void)run(client::DaemonClient::stop_for_update(path, true));
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

client::ConnectOptions options_for(const Home& home, const std::string& daemon) {
    client::ConnectOptions options;
    options.client_name = "kavrel-client-bench";
    options.daemon_binary = daemon;
    options.daemon_args = {"--mock-engine", "--idle-timeout-secs", "120"};
    options.home = home.path.string();
    return options;
}

// A blocking client of the pipe, for the raw figures.
class RawPipe {
  public:
    explicit RawPipe(const std::string& endpoint) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = endpoint.substr(1);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) die("raw connect failed");
    }
    ~RawPipe() { ::close(fd_); }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) die("raw send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // One line without its line feed; nothing at the end.
    std::optional<std::string> line() {
        for (;;) {
            const std::size_t feed = pending_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string out = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                scanned_ = 0;
                return out;
            }
            scanned_ = pending_.size();
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string pending_;
    std::size_t scanned_ = 0;
};

std::string handshake_line(const std::string& token) {
    return R"({"jsonrpc":"2.0","id":1,"method":"kavrel/daemon/handshake","params":{"token":")" +
           token +
           R"(","client_name":"kavrel-client-bench","client_version":"1.7.0","protocol_version":"0.2.0"}})"
           "\n";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- 1. reduce ----

struct Captured {
    std::vector<std::string> lines;                     // every event notification, as received
    std::map<std::string, wire::AttachResponse> seeds;  // each session's attach answer
    double daemon_seconds = 0;                          // first to last event on the raw reader
};

asio::awaitable<std::string> run_turns(std::shared_ptr<client::DaemonClient> c, std::string session,
                                       int turns) {
    for (int i = 0; i < turns; ++i) {
        auto stop = co_await c->prompt(
            session, "turn " + std::to_string(i) + " of the benchmark with a few words");
        if (!stop) co_return stop.error().message();
    }
    co_return std::string();
}

Captured capture_turns(const std::string& daemon, int sessions, int turns) {
    Home home("reduce");
    auto connected = run(client::DaemonClient::connect(options_for(home, daemon)));
    if (!connected) die("connect: " + connected.error().message());
    std::shared_ptr<client::DaemonClient> c = *connected;
    std::vector<std::string> ids;
    for (int s = 0; s < sessions; ++s) {
        auto created =
            run(c->create_session(wire::CreateSessionRequest{.cwd = home.path.string()}));
        if (!created) die("create: " + created.error().message());
        ids.push_back(created->session_id);
    }

    auto pair = client::read_daemon_discovery(home.path);
    if (!pair) die("no discovery record");
    RawPipe reader(pair->record.ipc_endpoint);
    reader.send(handshake_line(pair->token));
    if (!reader.line()) die("no handshake reply");
    Captured captured;
    for (std::size_t s = 0; s < ids.size(); ++s) {
        reader.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(s + 2) +
                    R"(,"method":"kavrel/daemon/attach","params":{"session_id":")" + ids[s] +
                    "\"}}\n");
        auto reply = reader.line();
        if (!reply) die("no attach reply");
        auto parsed = kavrel::json::parse(*reply);
        if (!parsed || !parsed->find("result")) die("attach reply: " + *reply);
        auto answer = kavrel::json::from_value<wire::AttachResponse>(*parsed->find("result"));
        if (!answer) die("attach answer: " + answer.error().message);
        captured.seeds.emplace(ids[s], std::move(answer).value());
    }

    std::vector<kavrel::runtime::TaskHandle<std::string>> drivers;
    for (const std::string& id : ids) {
        drivers.push_back(kavrel::runtime::spawn_task(client::bridge_runtime().executor(),
                                                      run_turns(c, id, turns), "turns"));
    }
    const std::size_t ends = static_cast<std::size_t>(sessions) * static_cast<std::size_t>(turns);
    std::size_t finished = 0;
    Clock::time_point first{}, last{};
    while (finished < ends) {
        auto line = reader.line();
        if (!line) die("the pipe ended");
        if (line->find("\"kavrel/daemon/event\"") == std::string::npos) continue;
        last = Clock::now();
        if (captured.lines.empty()) first = last;
        if (line->find("\"type\":\"turn_finished\"") != std::string::npos) ++finished;
        captured.lines.push_back(std::move(*line));
    }
    captured.daemon_seconds = std::chrono::duration<double>(last - first).count();
    for (auto& d : drivers) {
        auto outcome = run(d.join());
        if (!outcome || !outcome->empty()) die("turns failed");
    }
    return captured;
}

// The client's reader without its socket: the peer reads each captured line as it reads the
// pipe's, and hands an event's params text to this handler, which reads the envelope the way
// DaemonClient's does and applies it to the session's cache.
class ReducingHandler final : public kavrel::rpc::Handler {
  public:
    explicit ReducingHandler(std::map<std::string, client::SessionCache>& caches)
        : caches_(caches) {}
    asio::awaitable<void> on_request(kavrel::rpc::RpcRequest) override {
        die("a captured line read as a call");
        co_return;
    }
    asio::awaitable<void> on_notification(kavrel::rpc::RpcNotification) override {
        die("an event line went the free value's way");
        co_return;
    }
    std::span<const std::string_view> text_notifications() const override {
        static constexpr std::string_view kEvents[] = {wire::method::event};
        return kEvents;
    }
    // As DaemonClient takes them when its streams' lock is free: at once, without a coroutine.
    bool take_notification_text(std::string_view, std::string_view params, bool) override {
        auto envelope = client::codec::envelope_from_params_text(params);
        if (!envelope) die("an event line did not decode");
        client::SessionCache& cache = caches_[envelope->session_id];
        if (cache.apply_envelope(std::move(envelope).value()).kind !=
            client::ApplyOutcome::Kind::Applied) {
            die("an event did not apply");
        }
        ++applied;
        return true;
    }
    asio::awaitable<void> on_notification_text(std::string_view, std::string_view) override {
        die("an event line was not taken at once");
        co_return;
    }
    std::size_t applied = 0;

  private:
    std::map<std::string, client::SessionCache>& caches_;
};

class CapturedLines final : public kavrel::rpc::MessageSource {
  public:
    explicit CapturedLines(const std::vector<std::string>& lines) : lines_(lines) {}
    asio::awaitable<std::optional<std::string_view>> next() override { co_return try_next(); }
    std::optional<std::string_view> try_next() override {
        if (next_ == lines_.size()) return std::nullopt;
        return std::string_view(lines_[next_++]);
    }

  private:
    const std::vector<std::string>& lines_;
    std::size_t next_ = 0;
};

// Reads and reduces every captured line into fresh caches, as the client does; the seconds it
// took.
double reduce_once(const Captured& captured, std::size_t& messages) {
    std::map<std::string, client::SessionCache> caches;
    for (const auto& [id, seed] : captured.seeds) caches[id].apply_attach(seed);
    auto [output, unused] = kavrel::rpc::OutgoingQueue::make();
    kavrel::rpc::Peer peer(std::move(output));
    ReducingHandler handler(caches);
    CapturedLines source(captured.lines);
    const Clock::time_point start = Clock::now();
    (void)run(peer.run(source, handler));
    if (handler.applied != captured.lines.size()) die("not every event line was applied");
    messages = 0;
    for (const auto& [id, cache] : caches) {
        auto snapshot = cache.to_snapshot();
        if (!snapshot) die("no snapshot");
        messages = std::max(messages, snapshot->committed_messages.size());
    }
    return seconds_since(start);
}

// ---- 2 and 3. connect ----

double connect_seconds(const client::ConnectOptions& options) {
    const Clock::time_point start = Clock::now();
    auto connected = run(client::DaemonClient::connect(options));
    const double took = seconds_since(start);
    if (!connected) die("connect: " + connected.error().message());
    return took;
}

double raw_connect_seconds(const client::DiscoveryPair& pair) {
    const std::string hello = handshake_line(pair.token);
    const Clock::time_point start = Clock::now();
    RawPipe raw(pair.record.ipc_endpoint);
    raw.send(hello);
    if (!raw.line()) die("raw handshake failed");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string daemon = KAVREL_DAEMON_BINARY;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--daemon" && i + 1 < argc) {
            daemon = argv[++i];
        } else {
            die("usage: kavrel-client-bench [--quick] [--daemon PATH]");
        }
    }
    kavrel::platform::ignore_sigpipe();

    // 1. Each echo turn commits two messages: 100 turns give each session 200.
    const int sessions = 4;
    const int turns = 100;
    Captured captured = capture_turns(daemon, sessions, turns);
    const double events = static_cast<double>(captured.lines.size());
    const double daemon_rate = events / captured.daemon_seconds;
    std::vector<double> rounds;
    std::size_t messages = 0;
    for (int r = 0; r < (quick ? 5 : 21); ++r) rounds.push_back(reduce_once(captured, messages));
    const double client_rate = events / *std::min_element(rounds.begin(), rounds.end());
    std::printf("reduce: %zu events of %d sessions x %d echo turns, %zu messages a snapshot\n",
                captured.lines.size(), sessions, turns, messages);
    std::printf("  client read + reduce     %12.0f events/s (best of %zu)\n", client_rate,
                rounds.size());
    std::printf("  daemon to one client     %12.0f events/s over the pipe\n", daemon_rate);
    std::printf("  ratio %.1f (target >= 1.0)\n", client_rate / daemon_rate);

    // 2. Against a running daemon.
    Home home("connect");
    const client::ConnectOptions options = options_for(home, daemon);
    (void)connect_seconds(options);  // starts it
    auto pair = client::read_daemon_discovery(home.path);
    if (!pair) die("no discovery record");
    const int connects = quick ? 50 : 400;
    std::vector<double> ours, raw;
    for (int i = 0; i < connects; ++i) {
        ours.push_back(connect_seconds(options));
        raw.push_back(raw_connect_seconds(*pair));
    }
    const double ours_us = median(ours) * 1e6;
    const double raw_us = median(raw) * 1e6;
    std::printf("connect to a running daemon (median of %d)\n", connects);
    std::printf("  DaemonClient::connect    %10.1f us (discovery, pipe, peer check, handshake)\n",
                ours_us);
    std::printf("  raw connect + handshake  %10.1f us\n", raw_us);
    std::printf("  ratio %.2f\n", ours_us / raw_us);

    // 3. Cold starts, each on a home of its own.
    const int starts = quick ? 2 : 5;
    std::vector<double> cold;
    for (int i = 0; i < starts; ++i) {
        Home fresh("cold-" + std::to_string(i));
        cold.push_back(connect_seconds(options_for(fresh, daemon)));
    }
    std::printf("cold start to a ready connection (median of %d)\n", starts);
    std::printf("  start, poll, handshake   %10.1f ms\n", median(cold) * 1e3);
    std::printf("  warm connect             %10.3f ms (ratio %.0f)\n", ours_us / 1e3,
                median(cold) * 1e6 / ours_us);

    std::printf("\ntargets:\n");
    std::printf("  the client reads and reduces >= the daemon's rate to one client: %.1f  %s\n",
                client_rate / daemon_rate, client_rate >= daemon_rate ? "met" : "MISSED");
    return 0;
}
