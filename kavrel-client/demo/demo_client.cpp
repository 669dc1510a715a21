// The run command's demo: starts kavrel-daemon on the mock engine in a temporary home,
// connects with DaemonClient, creates a session, attaches, sends one prompt and prints each
// event as it streams in; answers the turn's approval, then drains the daemon and exits.
//
//   kavrel-demo-client [--daemon PATH] [PROMPT]

#include <fmt/core.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/daemon_client.h"
#include "home/home.h"
#include "json/record.h"
#include "platform/file.h"
#include "platform/process.h"
#include "runtime/task.h"
#include "wire/discovery.h"
#include "wire/session_events.h"

namespace asio = boost::asio;
using namespace kavrel;

namespace {

#ifndef KAVREL_DAEMON_BINARY
#define KAVREL_DAEMON_BINARY "kavrel-daemon"
#endif

struct Options {
    std::string daemon = KAVREL_DAEMON_BINARY;
    std::string prompt = "/approve echo hello";
};

// A file not written yet reads as empty text.
std::string read_file(const std::filesystem::path& path) {
    auto text = platform::read_whole_file(path);
    // A read that fails for any other reason gives the same empty text, so wait_for_discovery
    // simply polls again.
    return text ? std::move(text).value() : std::string();
}

// The limit counts bytes and leaves out the added dots: a text of 61 bytes comes back as 60 plus
// "...", while one of exactly 60 is unchanged. Line breaks turn into spaces first, which keeps one
// event on one output line.
std::string shortened(std::string text, std::size_t limit = 60) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (text.size() > limit) text = text.substr(0, limit) + "...";
    return text;
}

// One short line per event: its number, its type and what it says.
std::string describe(const wire::EventEnvelope& envelope) {
    namespace ev = wire::event;
    // The lambda is compiled once per event type, and if constexpr drops the branches whose fields
    // that type lacks; a plain if would not compile. A type with no branch of its own gives an
    // empty detail, so its line shows just number and type.
    std::string detail = std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::SessionStatusChanged>) {
                std::string status = json::to_text(e.status);  // a JSON text: "busy"
                // Cuts the quotes off: "busy" with them is 6 characters, so substr(1, 4) leaves
                // busy. The size check keeps size() - 2 from wrapping around on a shorter text.
                return status.size() >= 2 ? status.substr(1, status.size() - 2) : status;
            } else if constexpr (std::is_same_v<E, ev::TextDelta> ||
                                 std::is_same_v<E, ev::ThinkingDelta>) {
                return e.delta;
            } else if constexpr (std::is_same_v<E, ev::MessageCommitted>) {
                return e.message.role + ": " + e.message.text;
            } else if constexpr (std::is_same_v<E, ev::ApprovalRequested>) {
                return e.approval.summary;
            } else if constexpr (std::is_same_v<E, ev::ApprovalResolved>) {
                return e.decision;
            } else if constexpr (std::is_same_v<E, ev::ToolStart>) {
                return e.name;
            } else if constexpr (std::is_same_v<E, ev::ToolUpdate>) {
                return e.chunk;
            } else if constexpr (std::is_same_v<E, ev::ToolEnd>) {
                return e.status;
            } else if constexpr (std::is_same_v<E, ev::TurnFinished>) {
                return e.stop_reason;
            } else {
                return std::string();
            }
        },
        envelope.event);
    std::string line = fmt::format("[{:>3}] {}", envelope.seq, wire::event_type(envelope.event));
    if (!detail.empty()) line += " " + shortened(std::move(detail));
    return line;
}

// daemon.json of the daemon with this pid, polled 20 ms first, doubling up to 150 ms, 10 s.
std::optional<wire::DaemonDiscovery> wait_for_discovery(const std::filesystem::path& home,
                                                        int pid) {
    auto pause = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto record =
            wire::DaemonDiscovery::parse_text(read_file(kavrel::home::daemon_json_path(home)));
        // A missing or half-written file fails to parse and is tried again. The pid must be the
        // child's, so a record naming another daemon is not taken for ours.
        if (record && record->pid == static_cast<std::uint32_t>(pid)) return *record;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(150));
    }
    return std::nullopt;
}

json::Value params_of(std::string text) {
    auto value = json::from_text<json::Value>(text);
    return value ? std::move(value).value() : json::Value();
}

// Parameters are taken by value so that they live in the coroutine frame. The prompt's call is
// started as its own task and outlives the expression that created it; references to temporaries
// would dangle there.
asio::awaitable<Result<json::Value, client::ClientError>> call(
    std::shared_ptr<client::DaemonClient> daemon, std::string method, std::string params) {
    co_return co_await daemon->request(std::move(method), params_of(std::move(params)));
}

// The whole conversation with the daemon; the error text when a step fails.
asio::awaitable<std::optional<std::string>> converse(wire::DaemonDiscovery record,
                                                     std::string token, std::string prompt) {
    auto opened = co_await client::DaemonClient::open(
        client::OpenOptions::from_discovery(record, std::move(token), "kavrel-demo-client"));
    if (!opened) co_return "connect: " + opened.error().message();
    std::shared_ptr<client::DaemonClient> daemon = *opened;
    fmt::print("connected to kavrel-daemon {} (epoch {})\n", daemon->handshake().daemon_version,
               record.daemon_epoch);

    const std::string cwd = std::filesystem::current_path().string();
    // The path goes through json::to_text, which adds the quotes and escapes what JSON needs
    // escaped, such as a backslash or a quote in a directory name.
    auto created = co_await call(daemon, "kavrel/session/create",
                                 "{\"cwd\":" + json::to_text(json::Value(cwd)) + "}");
    if (!created) co_return "create: " + created.error().message();
    const std::string session_id = created->find("session_id")->as_string();
    fmt::print("session {} on the {} engine\n", session_id, created->find("engine")->as_string());

    // Subscribed before the attach, so the stream is in place when the first events of the session
    // arrive.
    client::SessionEventStream events = co_await daemon->subscribe_session(session_id);
    auto attached =
        co_await call(daemon, "kavrel/daemon/attach", "{\"session_id\":\"" + session_id + "\"}");
    if (!attached) co_return "attach: " + attached.error().message();

    fmt::print("prompt: {}\n", prompt);
    const std::string prompt_params = "{\"session_id\":\"" + session_id +
                                      "\",\"text\":" + json::to_text(json::Value(prompt)) +
                                      ",\"attachments\":[]}";
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The prompt's reply carries the stop reason and so comes at the end of the turn. Awaiting it
    // here would hang on an approval: the turn would wait for an answer that the loop below never
    // gets to send. It runs as its own task and is joined after the loop.
    runtime::TaskHandle<Result<json::Value, client::ClientError>> turn = runtime::spawn_task(
        executor, call(daemon, "kavrel/session/prompt", prompt_params), "prompt");

    for (;;) {
        std::optional<wire::EventEnvelope> envelope = co_await events.recv();
        if (!envelope) co_return std::string("the event stream ended early");
        fmt::print("{}\n", describe(*envelope));
        // Without the flush, output to a pipe or file would sit in the buffer and the events would
        // not show as they stream in.
        std::fflush(stdout);
        if (const auto* asked = std::get_if<wire::event::ApprovalRequested>(&envelope->event)) {
            const std::string answer = "{\"session_id\":\"" + session_id + "\",\"request_id\":\"" +
                                       asked->approval.request_id +
                                       "\",\"decision\":\"allow_once\"}";
            auto claimed = co_await call(daemon, "kavrel/approval/respond", answer);
            if (!claimed) co_return "approval: " + claimed.error().message();
            fmt::print("      (answered allow_once)\n");
        }
        if (std::holds_alternative<wire::event::TurnFinished>(envelope->event)) break;
    }
    auto finished = co_await turn.join();
    // Two layers can fail: the outer result is the task's, the inner one the request's. That is
    // why the value needs two dereferences below.
    if (!finished || !*finished) co_return std::string("the prompt request failed");
    fmt::print("stop reason: {}\n", (**finished).find("stop_reason")->as_string());

    auto drained = co_await call(daemon, "kavrel/daemon/drain_and_restart", "{\"force\":true}");
    if (!drained) co_return "drain: " + drained.error().message();
    fmt::print("daemon drained: {}\n", drained->find("drained")->as_bool());
    co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the daemon has closed then returns an error instead of ending this
    // process with SIGPIPE.
    platform::ignore_sigpipe();
    Options options;
    // Replaces the built-in default; a --daemon argument, read later, replaces both.
    if (const char* bin = ::getenv("KAVREL_DAEMON_BIN")) options.daemon = bin;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --daemon with nothing after it fails the bound check and becomes a word of the prompt.
        if (arg == "--daemon" && i + 1 < argc) {
            options.daemon = argv[++i];
        } else {
            words.push_back(arg);
        }
    }
    if (!words.empty()) {
        options.prompt.clear();
        for (const std::string& w : words)
            options.prompt += (options.prompt.empty() ? "" : " ") + w;
    }

    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/kavrel-demo-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fmt::print(stderr, "kavrel-demo-client: no temporary home\n");
        return 1;
    }
    const std::filesystem::path home = pattern;
    // The error_code overload keeps a failed removal from throwing, so the exit status still
    // reflects the demo itself.
    auto cleanup = [&] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    };

    platform::Command command(options.daemon);
    command.args({"--home", (home / "home").string(), "--mock-engine", "--idle-timeout-secs", "0"})
        .env("SPDLOG_LEVEL", "warn")
        .standard_input(platform::Stdio::null)
        .standard_output(platform::Stdio::null);
    auto child = platform::spawn(command);
    if (!child) {
        fmt::print(stderr, "kavrel-demo-client: cannot start {}: {}\n", options.daemon,
                   child.error().message());
        cleanup();
        return 1;
    }
    fmt::print("started kavrel-daemon --mock-engine (pid {}) on {}\n", child->pid(),
               (home / "home").string());

    std::optional<wire::DaemonDiscovery> record = wait_for_discovery(home / "home", child->pid());
    std::optional<std::string> failure;
    if (!record) {
        failure = "the daemon wrote no daemon.json within 10 s";
    } else {
        std::string token = read_file(kavrel::home::daemon_token_path(home / "home"));
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        asio::io_context context;
        // Queued before either run() call: an io_context without work returns from run() at once,
        // and the conversation would never start.
        std::future<std::optional<std::string>> done = asio::co_spawn(
            context, converse(*record, std::move(token), options.prompt), asio::use_future);
        // Two threads serve the context, this one and second. Both run() calls return once no work
        // is left, and the join comes before context leaves scope.
        std::thread second([&] { context.run(); });
        context.run();
        second.join();
        try {
            // get() rethrows an exception that escaped converse, which then becomes the failure
            // text like a failed step.
            failure = done.get();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    // After a failure the daemon may not have drained and may run on; without the kill, wait()
    // below could block for good.
    if (failure) {
        fmt::print(stderr, "kavrel-demo-client: {}\n", *failure);
        (void)child->kill();
    }
    // Waits on both paths, so the daemon is gone before its home is deleted.
    auto status = child->wait();
    if (status) fmt::print("daemon exited: {}\n", status->describe());
    cleanup();
    return failure ? 1 : 0;
}
