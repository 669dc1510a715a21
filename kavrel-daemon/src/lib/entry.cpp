#include "lib/entry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "home/agent_config.h"
#include "home/home.h"
#include "lib/command_line.h"
#include "lib/logging.h"
#include "lib/start.h"
#include "platform/descriptor_limit.h"
#include "startup/startup_files.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// One per core up to eight: sixteen status clients got 0.17, 0.50 and 0.90 million requests a
// second with none (the connections on the daemon's runtime), four and eight.
unsigned connection_thread_count() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Asio makes a runtime's reactor, with descriptors of its own, and its socket and timer
// services on their first use. Made then, by a connection's first socket, they could meet a
// descriptor limit that the connections have already reached, and the accept loop would see
// them fail; made here, their failure is the runtime's.
void prepare_for_connections(asio::io_context& context) {
    asio::steady_timer timer(context);
    asio::local::stream_protocol::socket pipe(context);
    asio::ip::tcp::socket tcp(context);
}

// Single-threaded runtimes, each run by a thread of its own until stop().
class ConnectionRuntimes {
  public:
    explicit ConnectionRuntimes(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            // One thread: the runtime's queue needs no wake-ups of other threads.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            prepare_for_connections(*contexts_.back());
            work_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& context : contexts_) {
            threads_.emplace_back([c = context.get()] { c->run(); });
        }
    }
    ConnectionRuntimes(const ConnectionRuntimes&) = delete;
    ConnectionRuntimes& operator=(const ConnectionRuntimes&) = delete;
    ~ConnectionRuntimes() { stop(); }

    std::vector<asio::any_io_executor> executors() const {
        std::vector<asio::any_io_executor> out;
        for (const auto& context : contexts_) out.push_back(context->get_executor());
        return out;
    }

    // Everything still running on them is dropped when they are destroyed.
    void stop() {
        for (auto& context : contexts_) context->stop();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        work_.clear();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

void write_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string optional_port_text(const std::optional<std::uint16_t>& port) {
    return port ? "Some(" + std::to_string(*port) + ")" : "None";
}

// agent.toml's [daemon] idle_timeout_secs, when the command line left the timeout alone.
void apply_configured_idle_timeout(DaemonOptions& options) {
    std::optional<home::ResolvedHome> resolved = home::home_from_env(options.home);
    if (!resolved) return;
    std::optional<std::uint64_t> secs = home::read_daemon_idle_timeout(resolved->write_path);
    if (secs) options.idle_timeout = idle_timeout_of(*secs);
}

// KAVREL_HANDSHAKE_LIMIT_MS, a count of milliseconds above 0, replaces the handshake limit: the
// tests' way to see the limit act without waiting for it. Anything else leaves it alone.
void apply_handshake_limit_override(DaemonOptions& options) {
    const char* raw = std::getenv("KAVREL_HANDSHAKE_LIMIT_MS");
    if (raw == nullptr) return;
    const std::string_view text(raw);
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return;
    options.handshake_limit = std::chrono::milliseconds(ms);
}

// Steps of the shutdown that come before the release of the started daemon.
asio::awaitable<void> take_down(StartedDaemon& daemon) {
    DaemonState& state = *daemon.state;
    // A hung git or its hook must not hold the exit; the requests waiting on them fail.
    if (state.workspaces) state.workspaces->end_processes();
    // Each of them ends by itself once it sees the signal; failures are passed over.
    for (runtime::TaskHandle<void>& task : daemon.tasks) (void)co_await task.join();

    std::optional<runtime::TaskHandle<WarmSpare>> starter;
    {
        auto slot = co_await state.warm_standby.lock();
        starter = std::exchange(*slot, std::nullopt);
    }
    if (starter) {
        if (!starter->is_finished()) starter->abort();
        // A spare it made is stopped as its last reference goes, at the end of this block.
        (void)co_await starter->join();
    }

    SessionMap removed;
    {
        auto sessions = co_await state.sessions.lock();
        removed.swap(*sessions);
    }
    // Worker processes end with the last reference to their engine.
    removed.clear();

    remove_discovery_if_ours(state.home, state.daemon_epoch);
}

}  // namespace

std::shared_ptr<asio::signal_set> catch_ctrl_c(const asio::any_io_executor& executor) {
    auto signals = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) signals.reset();
    return signals;
}

asio::awaitable<void> run_ctrl_c_watcher(std::shared_ptr<DaemonState> state,
                                         std::shared_ptr<asio::signal_set> signals) {
    // A handler that could not be installed ends the wait at once; shutdown is requested anyway.
    if (signals) (void)co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    request_shutdown(*state);
}

asio::awaitable<int> daemon_async_main(std::vector<std::string> args,
                                       asio::any_io_executor executor,
                                       asio::any_io_executor blocking_executor,
                                       std::vector<asio::any_io_executor> connection_executors) {
    CommandLine parsed = parse_command_line(args, DaemonOptions::defaults());
    if (std::holds_alternative<PrintHelp>(parsed)) {
        write_line(stdout, kHelpText);
        co_return 0;
    }
    if (std::holds_alternative<PrintVersion>(parsed)) {
        write_line(stdout, kVersionLine);
        co_return 0;
    }
    if (auto* error = std::get_if<CommandLineError>(&parsed)) {
        write_line(stderr, error->message);
        co_return 1;
    }
    RunCommand run = std::move(std::get<RunCommand>(parsed));

    set_up_logging();
    // Caught from here on: a Ctrl-C during start-up waits for the watcher, which then stops
    // the daemon in order.
    std::shared_ptr<asio::signal_set> signals = catch_ctrl_c(executor);
    if (!run.idle_timeout_from_command_line) apply_configured_idle_timeout(run.options);
    apply_handshake_limit_override(run.options);

    auto started = co_await start_daemon(std::move(run.options), executor, blocking_executor,
                                         std::move(connection_executors));
    if (!started) {
        const DaemonRunError& error = started.error();
        if (error.kind == DaemonRunError::Kind::lifecycle &&
            error.lifecycle.kind == LifecycleError::Kind::already_running) {
            spdlog::info("another kavrel-daemon already owns lock; exiting cleanly lock={}",
                         error.lifecycle.detail);
            co_return 0;
        }
        write_line(stderr, "kavrel-daemon failed to start: " + error.text());
        co_return 1;
    }
    StartedDaemon daemon = std::move(*started);
    const wire::DaemonDiscovery& record = daemon.discovery;
    spdlog::info("kavrel-daemon listening epoch={} ipc={} ws_port={} ahp_port={}",
                 record.daemon_epoch, record.ipc_endpoint, record.ws_port,
                 optional_port_text(record.ahp_port));

    runtime::spawn_task(executor, run_ctrl_c_watcher(daemon.state, std::move(signals)),
                        "ctrl-c-watcher");
    co_await daemon.state->shutdown.wait();

    co_await take_down(daemon);
    daemon.release();
    co_return 0;
}

int daemon_main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Every client, worker pipe and file costs a descriptor; the default soft limit of 1024
    // would make a busy daemon refuse clients while the system allows far more.
    (void)platform::raise_descriptor_limit();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    int code = 1;
    try {
        // The runtime's work is short steps between waits; every thread more than two costs
        // more in hand-offs between threads than it gives (a status request took three times
        // as long with one thread per core). Slow work runs on the blocking pool.
        const unsigned threads = 2;
        asio::io_context runtime(static_cast<int>(threads));
        // The app connections run on runtimes of one thread each, every connection on one of
        // them for its life: its reads, requests and writes then follow each other on one
        // thread, and connections spread over the cores.
        ConnectionRuntimes connections(connection_thread_count());
        asio::thread_pool blocking(4);
        auto work = asio::make_work_guard(runtime);
        asio::co_spawn(runtime,
                       daemon_async_main(std::move(args), runtime.get_executor(),
                                         blocking.get_executor(), connections.executors()),
                       [&](std::exception_ptr error, int result) {
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& e) {
                                   write_line(stderr, std::string("kavrel-daemon: ") + e.what());
                               } catch (...) {
                               }
                           }
                           code = error ? 1 : result;
                           // Everything still running is cancelled with the runtime.
                           runtime.stop();
                       });
        std::vector<std::thread> workers;
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
        runtime.run();
        for (std::thread& worker : workers) worker.join();
        connections.stop();
        blocking.stop();
        blocking.join();
    } catch (const std::exception&) {
        write_line(stderr, "Failed building the Runtime");
        return 1;
    }
    spdlog::shutdown();
    return code;
}

}  // namespace kavrel::daemon
