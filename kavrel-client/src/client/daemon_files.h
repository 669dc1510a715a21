#pragma once

// What the desktop program learns about the daemon of a home from its files alone: the
// discovery record and token the daemon published, whether a process holds daemon.lock, and
// the daemon start itself. The client only reads daemon.json and daemon.token and only opens
// daemon.lock; it never creates, writes or deletes any of them.
//
//   if (auto pair = read_daemon_discovery(home)) open(pair->record.ipc_endpoint, …);
//   bool running = probe_daemon_running(home);
//   bool gone = co_await wait_for_daemon_exit(home, std::chrono::seconds(5));

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/client_error.h"
#include "json/error.h"
#include "wire/discovery.h"

namespace kavrel::client {

namespace asio = boost::asio;

// The lock on daemon.lock is polled this often while waiting for a daemon's exit.
inline constexpr std::chrono::milliseconds kDaemonExitPoll{25};

// daemon.json's record with the trimmed, non-empty token of daemon.token.
struct DiscoveryPair {
    wire::DaemonDiscovery record;
    std::string token;
};

// The whole text of daemon.json: one record, only white space around it.
Result<wire::DaemonDiscovery, json::ReadError> parse_daemon_discovery(std::string_view text);

// Nothing whenever either file is missing, unreadable, not UTF-8 or not usable, or the token
// is blank: every such case reads as no usable daemon record.
std::optional<DiscoveryPair> read_daemon_discovery(const std::filesystem::path& home);

// True when another handle holds daemon.lock. A missing file, or any error, reads as false.
bool probe_daemon_running(const std::filesystem::path& home);

// True as soon as daemon.lock is free (checked before the first pause), false when `timeout`
// passes first. Sleeps on the caller's timer, holding no thread.
asio::awaitable<bool> wait_for_daemon_exit(const std::filesystem::path& home,
                                           std::chrono::nanoseconds timeout);

using VersionTriple = std::array<std::uint64_t, 3>;

// "1.7.0" and "1.6.12-beta.2" read; "2.0", "1.7.0.1", "v1.7.0" and "1..0" do not.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// True only when both read and the daemon's version is lower: a daemon whose version cannot
// be read is never replaced for being old.
bool daemon_version_older(std::string_view daemon_version, std::string_view client_version);

// Starts `program --home <home> <args…>` detached: its own session, the null device on all
// three streams, no descriptor of ours, never waited for. SpawnFailed "{program}: {error}".
Result<void, ClientError> spawn_daemon(const std::filesystem::path& program,
                                       const std::filesystem::path& home,
                                       const std::vector<std::string>& args);

}  // namespace kavrel::client
