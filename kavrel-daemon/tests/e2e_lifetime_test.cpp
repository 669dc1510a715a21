// The real kavrel-daemon ended in each way it can end while a client is connected: Ctrl-C
// (SIGINT, SIGTERM), a drain asked for by the desktop program's client, and idle shutdown
// once the client has gone. Each time daemon.json goes only when it still names this run,
// the lock is released, and a new daemon on the same home starts at once.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "daemon_process.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "support/coroutines.h"
#include "wire/discovery.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using client::ClientError;
using client::DaemonClient;
using client::OpenOptions;
using testing::Daemon;
using testing::RawSocket;

enum class Way { sigint, sigterm, drain, drain_lenient_force, idle };

struct StopCase {
    std::string name;
    Way way;
    bool record_replaced;  // daemon.json rewritten by a newer daemon before the stop
};

// An authenticated pipe connection held open across the stop.
std::optional<RawSocket> hold_connection(Daemon& daemon, const wire::DaemonDiscovery& record) {
    auto socket = RawSocket::connect_pipe(record.ipc_endpoint);
    if (!socket) return std::nullopt;
    if (!socket->send_all(testing::handshake_request(daemon.token()) + "\n")) return std::nullopt;
    auto reply = socket->read_line();
    if (!reply || reply->find("\"result\"") == std::string::npos) return std::nullopt;
    return socket;
}

// Asks for a drain through the desktop program's client and checks the answer; the client's
// connection then ends with the daemon.
void drain_through_the_client(const wire::DaemonDiscovery& record, const std::string& token,
                              const std::string& params) {
    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        auto opened =
            co_await DaemonClient::open(OpenOptions::from_discovery(record, token, "e2e-drain"));
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
        if (!opened.ok()) co_return;
        std::shared_ptr<DaemonClient> daemon_client = *opened;
        auto parsed = json::parse(params);
        EXPECT_TRUE(parsed.ok());
        auto drained =
            co_await daemon_client->request("kavrel/daemon/drain_and_restart", std::move(*parsed));
        EXPECT_TRUE(drained.ok());
        if (drained.ok()) {
            EXPECT_EQ(json::to_text(*drained),
                      R"({"drained":true,"active_turns":0,"pending_approvals":0,"daemon_epoch":")" +
                          record.daemon_epoch + "\"}");
        }
        // The pipe ends when the daemon goes: a later request fails instead of waiting.
        for (;;) {
            auto later = co_await daemon_client->request("kavrel/daemon/status", json::Value());
            if (later.ok()) {
                co_await kavrel::testing::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const ClientError& error = later.error();
            EXPECT_TRUE(error.kind == ClientError::Kind::ConnectionClosed ||
                        (error.kind == ClientError::Kind::Rpc && error.code == -32000))
                << error.message();
            break;
        }
    }());
}

class E2eStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(E2eStop, EndsCleanlyKeepsANewerRecordAndFreesTheHomeForTheNextDaemon) {
    const StopCase& c = GetParam();
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    const std::filesystem::path json_path = home / "daemon" / "daemon.json";
    std::vector<std::string> args;
    if (c.way == Way::idle) args = {"--idle-timeout-secs", "1"};
    Daemon daemon(args, &home);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    std::optional<RawSocket> client = hold_connection(daemon, *record);
    ASSERT_TRUE(client.has_value());

    std::string newer_text;
    if (c.record_replaced) {
        wire::DaemonDiscovery newer = *record;
        newer.daemon_epoch = "01900000-0000-7000-8000-000000000000";
        newer.pid = 1;
        newer_text = newer.to_file_text();
        testing::write_text(json_path, newer_text);
    }

    switch (c.way) {
        case Way::sigint:
            daemon.process().send_signal(SIGINT);
            break;
        case Way::sigterm:
            daemon.process().send_signal(SIGTERM);
            break;
        case Way::drain:
            drain_through_the_client(*record, token, "null");
            break;
        case Way::drain_lenient_force:
            drain_through_the_client(*record, token, R"({"force":"yes"})");
            break;
        case Way::idle:
            // The open connection kept the daemon busy; idle time starts when it goes.
            EXPECT_FALSE(daemon.process().has_exited());
            client->close();
            break;
    }
    EXPECT_EQ(daemon.process().wait_exit(), 0);
    EXPECT_EQ(daemon.process().err(), "");
    if (c.record_replaced) {
        EXPECT_EQ(testing::read_text(json_path), newer_text) << "another run's record stays";
    } else {
        EXPECT_FALSE(std::filesystem::exists(json_path));
    }
    if (c.way != Way::idle) {
        // The held connection ended with the daemon.
        EXPECT_FALSE(client->read_line().has_value());
    }

    // The lock is free at once: the next daemon starts instead of deferring to this one.
    Daemon next({}, &home);
    auto next_record = next.discovery();
    ASSERT_TRUE(next_record.has_value()) << next.process().out() << next.process().err();
    EXPECT_NE(next_record->daemon_epoch, record->daemon_epoch);
    EXPECT_EQ(next.process().out().find("already owns lock"), std::string::npos);
    EXPECT_TRUE(hold_connection(next, *next_record).has_value());
}

std::vector<StopCase> stop_cases() {
    std::vector<StopCase> cases;
    const std::pair<const char*, Way> ways[] = {
        {"sigint", Way::sigint},
        {"sigterm", Way::sigterm},
        {"drain", Way::drain},
        {"drain_force_unreadable", Way::drain_lenient_force},
        {"idle_after_the_client_left", Way::idle},
    };
    for (const auto& [name, way] : ways) {
        cases.push_back({std::string(name), way, false});
        cases.push_back({std::string(name) + "_newer_record", way, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, E2eStop, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kavrel::daemon
