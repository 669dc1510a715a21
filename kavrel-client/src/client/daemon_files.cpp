/*
 * Reads a daemon's state from the files under its home and starts the program when asked.
 * Discovery joins the parsed record with the trimmed token and gives up at the first piece that
 * fails. Liveness is judged by trying the lock, not by the record, and the exit wait repeats that
 * probe on a timer until the lock is free or time runs out. Version texts become number triples,
 * so that they compare by value and not by spelling.
 */
#include "client/daemon_files.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "home/home.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::client {

namespace fs = std::filesystem;

namespace {

// A file's text when it can be read and is UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes || !text::utf8::is_valid(*bytes)) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

Result<wire::DaemonDiscovery, json::ReadError> parse_daemon_discovery(std::string_view text) {
    return wire::DaemonDiscovery::parse_text(text);
}

std::optional<DiscoveryPair> read_daemon_discovery(const fs::path& home) {
    // The token is not read when the record is missing.
    std::optional<std::string> record_text = read_text(home::daemon_json_path(home));
    if (!record_text) return std::nullopt;
    std::optional<std::string> token_text = read_text(home::daemon_token_path(home));
    if (!token_text) return std::nullopt;
    auto record = parse_daemon_discovery(*record_text);
    if (!record) return std::nullopt;
    const std::string_view token = text::trim_white_space(*token_text);
    if (token.empty()) return std::nullopt;
    // The token is copied because the trimmed view points into token_text, which ends with this
    // call.
    return DiscoveryPair{std::move(record).value(), std::string(token)};
}

// Opens the lock file without creating it, then tries to take the lock without waiting.
bool probe_daemon_running(const fs::path& home) {
    auto lock = platform::FileLock::open_existing(home::daemon_lock_path(home));
    if (!lock) return false;
    auto taken = lock->try_lock();
    // Only contention counts as running; a try that failed for another reason leaves
    // held_elsewhere false.
    if (!taken) return taken.error().held_elsewhere;
    // Ours only for this moment: released at once, and the handle closes with it.
    lock->unlock();
    return false;
}

// The path is held by reference across every pause, so the caller's object must outlive the wait.
asio::awaitable<bool> wait_for_daemon_exit(const fs::path& home, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Probing before the deadline test gives a zero timeout one look, and a last look after
        // the final sleep. With a 60 ms timeout the probes fall near 0, 25, 50 and 75 ms, and
        // false comes at the last.
        if (!probe_daemon_running(home)) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(kDaemonExitPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    text = text::trim_white_space(text);
    // A pre-release or build suffix is not compared.
    text = text.substr(0, text.find_first_of("-+"));
    VersionTriple triple{};
    std::size_t part = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view digits = text.substr(0, dot);
        if (part == triple.size() || digits.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Checked before multiplying, so n never wraps: 18446744073709551615 still reads, one
            // more does not.
            if (n > (UINT64_MAX - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
        triple[part++] = n;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (part != triple.size()) return std::nullopt;
    return triple;
}

bool daemon_version_older(std::string_view daemon_version, std::string_view client_version) {
    const auto daemon = parse_version_triple(daemon_version);
    const auto client = parse_version_triple(client_version);
    // Arrays compare from the first element: 1.6.12 is below 1.7.0, 1.10.0 is not below 1.9.0, and
    // 1.7.0-beta.1 equals 1.7.0.
    return daemon && client && *daemon < *client;
}

Result<void, ClientError> spawn_daemon(const fs::path& program, const fs::path& home,
                                       const std::vector<std::string>& args) {
    platform::Command command(program.string());
    command.arg("--home").arg(home.string()).args(args);
    auto started = platform::spawn_detached(command);
    if (!started) {
        // A path need not be UTF-8, so invalid bytes are replaced before it enters the message.
        return fail(ClientError::spawn_failed(text::utf8::replace_invalid(program.string()) + ": " +
                                              started.error().message()));
    }
    return {};
}

}  // namespace kavrel::client
