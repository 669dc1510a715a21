#pragma once

// A temporary home for the connect and stop tests, with the real daemon program to start on
// it. Every process started on the home (the daemons connect starts detached, which are no
// children of the test) is killed when the home goes.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "wire/discovery.h"
#include "wire/methods.h"

namespace kavrel::client::testing {

#ifndef KAVREL_DAEMON_BINARY
#error "KAVREL_DAEMON_BINARY names the daemon program"
#endif

inline constexpr const char* kDaemonBinary = KAVREL_DAEMON_BINARY;

class DaemonHome {
  public:
    DaemonHome() : home_(dir_ / "home") { std::filesystem::create_directories(home_); }
    ~DaemonHome() { kavrel::testing::kill_processes_mentioning(home_.string()); }
    DaemonHome(const DaemonHome&) = delete;
    DaemonHome& operator=(const DaemonHome&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // A scratch folder beside the home, for fake programs and markers.
    std::filesystem::path scratch(const std::string& name) const { return dir_ / name; }

    // The options the bridge would give, on the mock engine. The idle timeout only guards
    // against a daemon that outlives a crashed test.
    ConnectOptions options() const {
        ConnectOptions options;
        options.client_name = "kavrel-client-tests";
        options.daemon_binary = kDaemonBinary;
        options.daemon_args = {"--mock-engine", "--idle-timeout-secs", "120"};
        options.home = home_.string();
        return options;
    }

    // daemon.json and daemon.token as a daemon would leave them.
    void write_discovery(const wire::DaemonDiscovery& record, const std::string& token) const {
        std::filesystem::create_directories(home_ / "daemon");
        kavrel::testing::write_text(home_ / "daemon" / "daemon.json", record.to_file_text());
        kavrel::testing::write_text(home_ / "daemon" / "daemon.token", token + "\n");
    }

    std::optional<wire::DaemonDiscovery> discovery() const {
        auto record = wire::DaemonDiscovery::parse_text(
            kavrel::testing::read_text(home_ / "daemon" / "daemon.json"));
        if (!record) return std::nullopt;
        return std::move(record).value();
    }

  private:
    kavrel::testing::TempDir dir_;
    std::filesystem::path home_;
};

// A record naming `endpoint` and `pid`, otherwise as the daemon writes it.
inline wire::DaemonDiscovery record_for(const std::string& endpoint, std::uint32_t pid) {
    wire::DaemonDiscovery record;
    record.pid = pid;
    record.daemon_epoch = "recorded-epoch";
    record.daemon_version = "1.7.0";
    record.protocol_version = std::string(wire::PROTOCOL_VERSION);
    record.ipc_endpoint = endpoint;
    record.ws_port = 1;
    record.started_at_ms = 1;
    return record;
}

}  // namespace kavrel::client::testing
