// The real kavrel-daemon on a temporary home: start-up files, the single-instance lock, the
// ways it stops, what survives a misbehaving client, descriptor hygiene, the AHP settings.

#include "daemon_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ahp_fixture.h"
#include "home/atomic_write.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/file_lock.h"
#include "support/golden.h"

namespace kavrel::daemon {
namespace {

using kavrel::testing::parse_json;
using testing::Daemon;
using testing::RawSocket;

// The token goes in without JSON escaping, which holds because it consists of hex digits. The
// closing line feed is what ends a request on the pipe.
std::string handshake_line(const std::string& token, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"kavrel/daemon/handshake","params":{"token":")" + token +
           R"(","client_name":"test","client_version":"1","protocol_version":"0.2.0"}})" + "\n";
}

// Tests that send this over a WebSocket take the line feed off again, since a frame carries its
// own length.
std::string status_line(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"kavrel/daemon/status"})" + "\n";
}

// A missing id, or one that is not an unsigned number, gives 0. Tests therefore use ids above 0,
// so that an error reply with a null id can't pass for the expected one.
std::uint64_t id_of(const json::Value& reply) {
    const json::Value* id = reply.find("id");
    return id != nullptr && id->kind() == json::Kind::unsigned_int ? id->as_u64() : 0;
}

// An authenticated pipe connection.
RawSocket connect_authenticated(Daemon& daemon, const wire::DaemonDiscovery& record) {
    // EXPECT is used throughout because ASSERT needs a function that returns void.
    auto socket = RawSocket::connect_pipe(record.ipc_endpoint);
    EXPECT_TRUE(socket.has_value());
    EXPECT_TRUE(socket->send_all(handshake_line(daemon.token())));
    // Taking the handshake reply here means that the caller's first `read_line` gets the reply to
    // its own first request.
    auto reply = socket->read_line();
    EXPECT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("\"result\""), std::string::npos) << *reply;
    // RawSocket can be moved but not copied, and the object inside the optional is not moved
    // implicitly on return. Whatever was read ahead goes along with it.
    return std::move(*socket);
}

// Probes by trying to take the lock itself. A lock file that can't be opened counts as not free,
// so true means that both steps succeeded.
bool lock_is_free(const std::filesystem::path& home) {
    auto file = platform::FileLock::open(home / "daemon" / "daemon.lock");
    return file.ok() && file->try_lock().ok();
}

// Empty text passes as well, so the callers check the length first.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DaemonStart, WritesPrivateStartUpFilesAndLogsWhereItListens) {
    Daemon daemon;
    // Waits for a daemon.json that carries this child's pid, and gives up early when the child
    // exits. An empty result therefore usually means a failed start, which is why its error output
    // is printed.
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();

    EXPECT_EQ(testing::mode_of(daemon.home()), 0700u);
    EXPECT_EQ(testing::mode_of(daemon.daemon_dir()), 0700u);
    EXPECT_EQ(testing::mode_of(daemon.daemon_dir() / "daemon.json"), 0600u);
    EXPECT_EQ(testing::mode_of(daemon.daemon_dir() / "daemon.token"), 0600u);
    const std::string token_file = testing::read_text(daemon.daemon_dir() / "daemon.token");
    // 64 hex digits and the line feed. It is an ASSERT because the checks after it take the last
    // byte and the first 64.
    ASSERT_EQ(token_file.size(), 65u);
    EXPECT_EQ(token_file.back(), '\n');
    EXPECT_TRUE(is_lower_hex(token_file.substr(0, 64)));

    EXPECT_EQ(record->daemon_version, "1.7.0");
    EXPECT_EQ(record->protocol_version, "0.2.0");
    // The form of a version 7 UUID: the third group starts with the version digit 7, the fourth
    // with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(
        record->daemon_epoch, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         "[0-9a-f]{12}")))
        << record->daemon_epoch;
    // 10 characters of prefix and 32 hex digits. The leading @ stands for the NUL byte of an
    // abstract socket name, which `connect_pipe` puts in its place.
    ASSERT_EQ(record->ipc_endpoint.size(), 42u);
    EXPECT_EQ(record->ipc_endpoint.substr(0, 10), "@kavrel-d-");
    EXPECT_TRUE(is_lower_hex(record->ipc_endpoint.substr(10)));
    // No port was asked for, so the record must name the one really bound rather than a 0 that
    // means "choose one".
    EXPECT_NE(record->ws_port, 0);
    EXPECT_FALSE(record->ahp_port.has_value());
    EXPECT_FALSE(record->ahp_path.has_value());
    // Searches the raw text as well, so that an AHP member written as null would be noticed and
    // not just read back as absent.
    const std::string json_text = testing::read_text(daemon.daemon_dir() / "daemon.json");
    EXPECT_EQ(json_text.find("ahp"), std::string::npos);

    // The record being on disk does not promise that the log line is out yet, so the test waits
    // for it before it takes the log.
    EXPECT_TRUE(testing::eventually([&] {
        return daemon.process().out().find("kavrel-daemon listening") != std::string::npos;
    }));
    // Taken once, so that the checks below all judge the same text.
    const std::string log = daemon.process().out();
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +INFO kavrel_daemon: kavrel-daemon listening epoch=)" +
            record->daemon_epoch + " ipc=" + record->ipc_endpoint +
            " ws_port=" + std::to_string(record->ws_port) + " ahp_port=None\n")))
        << log;
    EXPECT_EQ(log.find(token_file.substr(0, 64)), std::string::npos) << "the token is never logged";
    EXPECT_EQ(log.find("\x1b["), std::string::npos) << "NO_COLOR";

    // Both listeners answer.
    EXPECT_TRUE(RawSocket::connect_pipe(record->ipc_endpoint).has_value());
    EXPECT_TRUE(RawSocket::connect_tcp(record->ws_port).has_value());
}

TEST(DaemonStart, RemovesStaleTemporaryFilesOfItsWritersAndNothingElse) {
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    // One minute beyond the age at which a temporary file counts as stale, so that rounding of
    // file times can't bring it back under the limit.
    const auto old = std::filesystem::file_time_type::clock::now() -
                     kavrel::home::kStaleTemporaryAge - std::chrono::minutes(1);
    const std::string uuid = "0190f3a2-7b1c-7d4e-8f00-123456789abc";
    const std::pair<std::filesystem::path, bool> files[] = {
        // path, removed
        {home / ".kavrel-tmp-Ab3xY9", true},
        {home / "daemon" / (".daemon.json.tmp-4242-" + uuid), true},
        {home / ".kavrel-tmp-Fresh1", false},  // may be a write under way elsewhere
        {home / "notes", false},
    };
    // The time is set after the writing, because writing would move it to now. "notes" is made old
    // too, so it can survive only by its name, while ".kavrel-tmp-Fresh1" has a matching name and
    // can survive only by its age.
    for (const auto& [path, removed] : files) {
        testing::write_text(path, "partial");
        if (path.filename() != ".kavrel-tmp-Fresh1") std::filesystem::last_write_time(path, old);
    }
    Daemon daemon({}, &home);
    // The files are looked at as soon as the record appears, which holds the daemon to cleaning up
    // before it announces itself.
    ASSERT_TRUE(daemon.discovery().has_value()) << daemon.process().err();
    for (const auto& [path, removed] : files) {
        EXPECT_EQ(std::filesystem::exists(path), !removed) << path;
    }
}

TEST(DaemonStart, EveryStartWritesANewToken) {
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    std::string first_token;
    {
        Daemon first({}, &home);
        ASSERT_TRUE(first.discovery().has_value());
        first_token = first.token();
        first.process().send_signal(SIGTERM);
        // The first daemon must be gone before the second starts. While it held the lock, the
        // second would exit at once without writing a token.
        ASSERT_EQ(first.process().wait_exit(), 0);
    }
    Daemon second({}, &home);
    // `discovery` accepts only a record with the second child's pid, so the token read next can't
    // be one left from the first run.
    ASSERT_TRUE(second.discovery().has_value());
    EXPECT_NE(second.token(), first_token);
}

TEST(DaemonStart, ASecondDaemonOnTheHomeExitsCleanlyAndTouchesNothing) {
    Daemon first;
    auto record = first.discovery();
    ASSERT_TRUE(record.has_value());
    // Both files are copied before the second daemon starts, to be compared byte for byte
    // afterwards.
    const std::string token = first.token();
    const std::string json_text = testing::read_text(first.daemon_dir() / "daemon.json");

    const std::filesystem::path home = first.home();
    Daemon second({}, &home);
    // Finding the home taken is not a failure, so the code is 0, unlike the 1 of a start that
    // fails.
    EXPECT_EQ(second.process().wait_exit(), 0);
    EXPECT_NE(second.process().out().find(
                  "INFO kavrel_daemon: another kavrel-daemon already owns lock; exiting cleanly "
                  "lock=" +
                  (first.daemon_dir() / "daemon.lock").string() + "\n"),
              std::string::npos)
        << second.process().out();
    EXPECT_EQ(second.process().err(), "");

    EXPECT_FALSE(first.process().has_exited());
    EXPECT_EQ(first.token(), token);
    EXPECT_EQ(testing::read_text(first.daemon_dir() / "daemon.json"), json_text);
    // The handshake uses the token from the file, so it also proves that the running daemon and
    // the file still agree.
    RawSocket still_served = connect_authenticated(first, *record);
}

TEST(DaemonStart, AWebSocketPortInUseFailsTheStartAndReleasesTheLock) {
    // Hold a port with a listener of our own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, so the kernel picks a free one and `getsockname`
    // reads it back. A fixed number could clash with another program on the machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening matters: on Linux a bound socket that does not listen may let another bind to the
    // same port succeed when both set SO_REUSEADDR.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    Daemon daemon({"--ws-port", std::to_string(port)});
    EXPECT_EQ(daemon.process().wait_exit(), 1);
    EXPECT_EQ(daemon.process().err(),
              "kavrel-daemon failed to start: I/O error: Address already in use\n");
    // A record left behind by a failed start would send clients to a daemon that is not there.
    EXPECT_FALSE(std::filesystem::exists(daemon.daemon_dir() / "daemon.json"));
    EXPECT_TRUE(lock_is_free(daemon.home()));
    ::close(fd);
}

// Binds a socket just to learn a free port number, then gives the port back before the daemon
// starts.
TEST(DaemonStart, AValidWsPortIsUsedAndABadLaterOneIgnored) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // It never listens or connects, so closing it leaves no connection in TIME_WAIT and the daemon
    // can bind the port at once.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    ::close(fd);  // free again, for the daemon

    // 70000 is above the largest port, 65535, and -1 is below the smallest. Both come after the
    // valid value, so a parser that let a later bad value reset an earlier good one would end up
    // on another port.
    Daemon daemon({"--ws-port", std::to_string(port), "--ws-port", "70000", "--ws-port", "-1"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    EXPECT_EQ(record->ws_port, port);
}

// ---- Stopping ----

struct StopCase {
    std::string name;
    std::vector<std::string> args;
    int signal;  // 0: the daemon stops by itself
    // When empty, no agent.toml is written and the home doesn't exist before the daemon starts.
    std::string agent_toml;
};

// Each case stops its daemon, so each starts one of its own instead of sharing it.
class DaemonStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(DaemonStops, RemovesItsDiscoveryRecordAndReleasesTheLock) {
    const StopCase& c = GetParam();
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    // Written before the daemon starts, so that the file is there when its settings are read.
    if (!c.agent_toml.empty()) testing::write_text(home / "agent.toml", c.agent_toml);
    Daemon daemon(c.args, &home);
    ASSERT_TRUE(daemon.discovery().has_value()) << daemon.process().err();
    // Shows that the daemon does hold the lock, without which finding it free after the exit would
    // prove nothing.
    EXPECT_FALSE(lock_is_free(home));
    if (c.signal != 0) daemon.process().send_signal(c.signal);
    EXPECT_EQ(daemon.process().wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(home / "daemon" / "daemon.json"));
    // The lock file itself has to stay. If it were deleted, one process could hold a lock on the
    // unlinked file while another locked a new file of the same name.
    EXPECT_TRUE(std::filesystem::exists(home / "daemon" / "daemon.lock"));
    EXPECT_TRUE(lock_is_free(home));
    EXPECT_EQ(daemon.process().err(), "");
}

// The cases with signal 0 rely on a timeout of one second and on no client connecting. In the last
// one "x" is not a number, so the second from agent.toml applies; if the bad value had switched
// the timeout off or chosen a long default, `wait_exit` would give up after 30 s with no code. The
// sigint case needs a timeout of 0 not to end the daemon before the signal comes.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonStops,
    ::testing::Values(StopCase{"sigint", {"--idle-timeout-secs", "0"}, SIGINT, ""},
                      StopCase{"sigterm", {}, SIGTERM, ""},
                      StopCase{"idle_from_command_line", {"--idle-timeout-secs", "1"}, 0, ""},
                      StopCase{"idle_from_agent_toml", {}, 0, "[daemon]\nidle_timeout_secs = 1\n"},
                      StopCase{"bad_idle_value_leaves_agent_toml_in_charge",
                               {"--idle-timeout-secs", "x"},
                               0,
                               "[daemon]\nidle_timeout_secs = 1\n"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(DaemonStop, LeavesADiscoveryRecordOfAnotherEpoch) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    // Starts from a valid record so that only the epoch and the pid differ, as if another daemon
    // had taken over the home in the meantime.
    wire::DaemonDiscovery newer = *record;
    newer.daemon_epoch = "01900000-0000-7000-8000-000000000000";
    newer.pid = 1;
    const std::string newer_text = newer.to_file_text();
    testing::write_text(daemon.daemon_dir() / "daemon.json", newer_text);

    daemon.process().send_signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait_exit(), 0);
    // The stopping daemon has to compare before it deletes: removing the file by name alone would
    // hide the newer daemon from its clients.
    EXPECT_EQ(testing::read_text(daemon.daemon_dir() / "daemon.json"), newer_text);
}

TEST(DaemonStop, AnOpenConnectionKeepsAnIdleDaemonAlive) {
    // Twelve rounds of 250 ms below make 3 s, three times this timeout.
    Daemon daemon({"--idle-timeout-secs", "1"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    RawSocket client = connect_authenticated(daemon, *record);
    // Long past the timeout by the daemon's own count: a status round trip per tick.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(client.send_all(status_line(100 + i)));
        ASSERT_TRUE(client.read_line().has_value()) << "daemon ended while a client was open";
    }
    // With the last connection gone the daemon must end by itself. This shows that the timeout was
    // in force all along and that only the open connection held it back.
    client.close();
    EXPECT_EQ(daemon.process().wait_exit(), 0);
}

struct HugeIdleCase {
    std::string name;
    std::vector<std::string> args;
    std::string agent_toml;
};

// googletest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const HugeIdleCase& c, std::ostream* os) {
    *os << c.name;
}

class DaemonHugeIdleTimeout : public ::testing::TestWithParam<HugeIdleCase> {};

TEST_P(DaemonHugeIdleTimeout, KeepsItRunning) {
    // A timeout that wrapped negative would end the daemon within its first 25 ms tick.
    const HugeIdleCase& c = GetParam();
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    if (!c.agent_toml.empty()) testing::write_text(home / "agent.toml", c.agent_toml);
    Daemon daemon(c.args, &home);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    // 500 ms is twenty ticks of 25 ms, enough for a wrapped timeout to have ended the daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Checked before connecting, so that a daemon that ended is reported with its own error output
    // rather than as a failed connection.
    ASSERT_FALSE(daemon.process().has_exited()) << daemon.process().err();
    RawSocket client = connect_authenticated(daemon, *record);
    ASSERT_TRUE(client.send_all(status_line(7)));
    EXPECT_TRUE(client.read_line().has_value());
    client.close();
    // A timeout this long can't end the daemon within the test, so it is stopped by signal, which
    // must still work.
    daemon.process().send_signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait_exit(), 0);
}

// A signed 64-bit count of nanoseconds holds about 9223372036 s. The second value, 9300000000 s,
// is just past that, although it fits easily as seconds. The first is 2^64 - 1, too large even for
// signed seconds, and the third is 2^63 - 1, the largest integer that TOML's signed 64-bit range
// has.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonHugeIdleTimeout,
    ::testing::Values(HugeIdleCase{"largest_u64_on_the_command_line",
                                   {"--idle-timeout-secs", "18446744073709551615"},
                                   ""},
                      HugeIdleCase{"past_the_nanosecond_clock_on_the_command_line",
                                   {"--idle-timeout-secs", "9300000000"},
                                   ""},
                      HugeIdleCase{"largest_toml_integer_in_agent_toml",
                                   {},
                                   "[daemon]\nidle_timeout_secs = 9223372036854775807\n"}),
    [](const ::testing::TestParamInfo<HugeIdleCase>& info) { return info.param.name; });

// ---- Clients that misbehave ----

TEST(DaemonClients, ClientsThatVanishMidStreamDoNotTakeTheDaemonDown) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    // Each round uses new connections, so a fault left over from one round has the next in which
    // to show.
    for (int round = 0; round < 3; ++round) {
        // Many replies on their way to a peer that is gone: writes fail, nothing crashes.
        RawSocket flood = connect_authenticated(daemon, *record);
        std::string requests;
        // 2000 requests in one string, so that there are still replies to write when the client
        // goes.
        for (int i = 0; i < 2000; ++i) requests += status_line(10 + i);
        ASSERT_TRUE(flood.send_all(requests));
        // Closed without having read one status reply.
        flood.reset();

        // Half a line, then gone.
        auto partial = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(partial.has_value());
        ASSERT_TRUE(partial->send_all(R"({"jsonrpc":"2.0","id":1,"meth)"));
        partial->close();

        // Half a WebSocket upgrade, then half a frame.
        auto ws = RawSocket::connect_tcp(record->ws_port);
        ASSERT_TRUE(ws.has_value());
        ASSERT_TRUE(
            ws->send_all(testing::upgrade_request({"Authorization: Bearer " + daemon.token()})));
        auto upgraded = ws->read_http_response();
        ASSERT_TRUE(upgraded.has_value());
        // A payload of 1000 bytes needs the 16-bit length form: 2 bytes, 2 of length and 4 of
        // mask, then the payload, 1008 in all. The 300 sent below end well inside the payload, 708
        // bytes short of what the header announced.
        const std::string frame = testing::client_frame(1, std::string(1000, ' '));
        ASSERT_TRUE(ws->send_all(frame.substr(0, 300)));
        ws->close();
    }
    EXPECT_FALSE(daemon.process().has_exited());
    // A process that still runs might no longer serve anyone, so a new client must complete a
    // handshake and get the reply to its own request.
    RawSocket after = connect_authenticated(daemon, *record);
    ASSERT_TRUE(after.send_all(status_line(7)));
    auto reply = after.read_line();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(id_of(parse_json(*reply)), 7u);
}

// ---- Descriptors ----

TEST(DaemonDescriptors, EveryDescriptorTheDaemonOpenedIsCloseOnExec) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    // Accepted connections of both kinds are open while we look.
    RawSocket pipe_client = connect_authenticated(daemon, *record);
    // The upgrade answer is read below before the descriptors are listed, so that the accepted
    // socket is sure to be open in the daemon.
    auto ws = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(
        ws->send_all(testing::upgrade_request({"Authorization: Bearer " + daemon.token()})));
    ASSERT_TRUE(ws->read_http_response().has_value());
    ASSERT_TRUE(pipe_client.send_all(status_line(2)));
    ASSERT_TRUE(pipe_client.read_line().has_value());

    const std::filesystem::path proc = "/proc/" + std::to_string(daemon.process().pid());
    // Counts the descriptors really judged. Without it the test would pass if the listing were
    // empty or each entry were skipped.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;  // the standard streams are meant to be inherited
        const std::string info = testing::read_text(proc / "fdinfo" / std::to_string(fd));
        // A descriptor closed since the listing (a worker's pipe, a finished job) has no info.
        if (info.empty()) continue;
        std::smatch flags;
        ASSERT_TRUE(std::regex_search(info, flags, std::regex(R"(flags:\s+([0-7]+))"))) << info;
        // The kernel prints these flags in octal and includes the close-on-exec state of the
        // descriptor among them. Read as decimal, the bit test would look at the wrong bits.
        const unsigned long value = std::stoul(flags[1].str(), nullptr, 8);
        // Used by the failure message below. The descriptor may have been closed by then, and the
        // overload without an error code would throw.
        std::error_code ec;
        EXPECT_NE(value & O_CLOEXEC, 0u)
            << "fd " << fd << " -> " << std::filesystem::read_symlink(entry.path(), ec);
        ++checked;
    }
    EXPECT_GE(checked, 4);  // lock, listeners, connections
}

// ---- Pipe framing ----

TEST(DaemonPipe, LineLimitsBeforeAndAfterTheHandshake) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());

    struct LineCase {
        std::string name;
        bool handshake_first;
        // The length of the line without its line feed.
        std::size_t bytes;
        // When true, a parse error comes back; when false, the connection ends with no reply at
        // all.
        bool answered;
    };
    // Before the handshake a line may have 64 KiB, 65536 bytes, and one byte more ends the
    // connection. After it the limit is 16 MiB: the line of 1 MiB shows that the small limit no
    // longer applies, and 16777217 bytes is one too many.
    const LineCase cases[] = {
        {"exactly_64_KiB_before", false, 65536, true},
        {"one_more_byte_before", false, 65537, false},
        {"one_MiB_after", true, 1 << 20, true},
        {"one_byte_over_16_MiB_after", true, (16u << 20) + 1, false},
    };
    // Each case has its own connection, since a line that is too long ends the one it came on.
    for (const LineCase& c : cases) {
        auto socket = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(socket.has_value());
        if (c.handshake_first) {
            ASSERT_TRUE(socket->send_all(handshake_line(daemon.token())));
            ASSERT_TRUE(socket->read_line().has_value());
        }
        // Not JSON: anything handed on is answered with a parse error.
        (void)socket->send_all(std::string(c.bytes, 'x') + "\n");
        if (c.answered) {
            auto reply = socket->read_line();
            ASSERT_TRUE(reply.has_value()) << c.name;
            // JSON-RPC's code for a parse error. It comes even before the handshake, so the line
            // was read whole and handed to the parser.
            EXPECT_NE(reply->find("-32700"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(socket->read_to_end(), "") << c.name << ": ended without a reply";
        }
    }
}

TEST(DaemonPipe, BlankLinesCarriageReturnsAndAMissingFinalLineFeed) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    RawSocket client = connect_authenticated(daemon, *record);
    // Blank lines get no reply; CRLF is a line end; the last line needs no line feed.
    ASSERT_TRUE(client.send_all("\n   \n\t\r\n"));
    // The carriage return is put before the last character, the line feed, so that the line ends
    // in CRLF.
    std::string crlf = status_line(5);
    crlf.insert(crlf.size() - 1, "\r");
    ASSERT_TRUE(client.send_all(crlf));
    std::string last = status_line(6);
    last.pop_back();
    ASSERT_TRUE(client.send_all(last));
    // Ends only the sending half. The daemon sees the end of the stream and takes the unfinished
    // line as complete, while the replies can still come back.
    client.shutdown_write();
    // Reads until the daemon closes, so a reply to one of the blank lines would show up as an
    // extra entry. An error without a usable id would be listed as 0.
    std::vector<std::uint64_t> ids;
    while (auto line = client.read_line()) ids.push_back(id_of(parse_json(*line)));
    // Replies may come in another order than the requests, so only the set of ids is compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 6}));
}

TEST(DaemonPipe, ALineThatIsNotUtf8EndsTheConnection) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    RawSocket client = connect_authenticated(daemon, *record);
    // The byte 0xff occurs nowhere in UTF-8. A valid request follows in the same write, and the
    // empty result below shows that nothing behind the bad line is answered.
    ASSERT_TRUE(client.send_all("{\"x\":\"\xff\"}\n" + status_line(3)));
    EXPECT_EQ(client.read_to_end(), "");
}

TEST(DaemonPipe, ASecondClientIsServedWhileTheFirstStaysOpen) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    RawSocket first = connect_authenticated(daemon, *record);
    RawSocket second = connect_authenticated(daemon, *record);
    ASSERT_TRUE(second.send_all(status_line(9)));
    auto reply = second.read_line();
    ASSERT_TRUE(reply.has_value());
    const json::Value status = parse_json(*reply);
    // The count includes the connection that asks, so two open clients give 2.
    EXPECT_EQ(status.find("result")->find("attached_clients")->as_u64(), 2u);
}

// ---- WebSocket ----

struct WsUpgradeCase {
    std::string name;
    std::vector<std::string> headers;  // "{token}" stands for the daemon token
    // The first line of the answer, without its CRLF.
    std::string status_line;
    std::string body;
};

// One daemon serves the whole table of cases and ends with it.
template <class Case>
class SharedDaemonTable : public ::testing::TestWithParam<Case> {
  protected:
    // googletest calls this once before the first case of a suite. A daemon that fails to start
    // leaves `record` empty, and each case checks that before it uses it.
    static void SetUpTestSuite() {
        daemon = std::make_unique<Daemon>();
        record = daemon->discovery();
    }
    static void TearDownTestSuite() {
        record.reset();
        // Ends the process here, between suites, instead of leaving it running until the statics
        // are destroyed. The child is killed and waited for if it has not exited.
        daemon.reset();
    }

    // Each type of case gets its own copy of these statics, so two suites built on this template
    // never share a daemon.
    static inline std::unique_ptr<Daemon> daemon;
    static inline std::optional<wire::DaemonDiscovery> record;
};

class DaemonWebSocketUpgrade : public SharedDaemonTable<WsUpgradeCase> {};

TEST_P(DaemonWebSocketUpgrade, AnswersAsTheChecksSay) {
    ASSERT_TRUE(record.has_value()) << daemon->process().err();
    const WsUpgradeCase& c = GetParam();
    std::vector<std::string> headers;
    // Taken by value because the placeholder is replaced in the copy; the table's own entry stays
    // as written.
    for (std::string h : c.headers) {
        const std::size_t at = h.find("{token}");
        // 7 is the length of the placeholder. The real token is known only once the daemon runs,
        // long after the table was built.
        if (at != std::string::npos) h.replace(at, 7, daemon->token());
        headers.push_back(h);
    }
    auto socket = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(socket->send_all(testing::upgrade_request(headers)));
    auto response = socket->read_http_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->first.substr(0, response->first.find("\r\n")), c.status_line);
    // `read_http_response` gives an empty body for a head without Content-Length, which is what
    // the accepted cases expect.
    EXPECT_EQ(response->second, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonWebSocketUpgrade,
    ::testing::Values(
        WsUpgradeCase{"accepted_plain",
                      {"Authorization: Bearer {token}"},
                      "HTTP/1.1 101 Switching Protocols",
                      ""},
        WsUpgradeCase{
            "accepted_loopback_host_and_app_origin",
            {"Host: LOCALHOST:1", "Origin: app://main", "Authorization: Bearer  {token} "},
            "HTTP/1.1 101 Switching Protocols",
            ""},
        WsUpgradeCase{"foreign_host",
                      {"Host: example.com", "Authorization: Bearer {token}"},
                      "HTTP/1.1 403 Forbidden",
                      "forbidden host"},
        WsUpgradeCase{"host_127_0_0_2",
                      {"Host: 127.0.0.2:80", "Authorization: Bearer {token}"},
                      "HTTP/1.1 403 Forbidden",
                      "forbidden host"},
        WsUpgradeCase{"foreign_origin",
                      {"Host: 127.0.0.1", "Origin: http://localhost.evil.com",
                       "Authorization: Bearer {token}"},
                      "HTTP/1.1 403 Forbidden",
                      "forbidden origin"},
        WsUpgradeCase{
            "null_origin", {"Origin: null"}, "HTTP/1.1 403 Forbidden", "forbidden origin"},
        WsUpgradeCase{
            "no_authorization", {"Host: localhost"}, "HTTP/1.1 401 Unauthorized", "unauthorized"},
        WsUpgradeCase{"lower_case_scheme",
                      {"Authorization: bearer {token}"},
                      "HTTP/1.1 401 Unauthorized",
                      "unauthorized"},
        WsUpgradeCase{"wrong_token",
                      {"Authorization: Bearer 0000"},
                      "HTTP/1.1 401 Unauthorized",
                      "unauthorized"}),
    [](const ::testing::TestParamInfo<WsUpgradeCase>& info) { return info.param.name; });

TEST(DaemonWebSocket, TextMessagesAreRequestsBinaryIsIgnoredCloseEnds) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    auto socket = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(
        socket->send_all(testing::upgrade_request({"Authorization: Bearer " + daemon.token()})));
    auto response = socket->read_http_response();
    ASSERT_TRUE(response.has_value());
    ASSERT_NE(response->first.find(" 101 "), std::string::npos);

    // Authenticated by its upgrade: status works at once, and the connection is counted.
    std::string status = status_line(4);
    // One frame is one message here, so the line feed that ends a request on the pipe is not
    // needed.
    status.pop_back();
    // Both frames go in one write with the binary one first. If it were answered, that answer
    // would come before the reply with id 4.
    ASSERT_TRUE(socket->send_all(testing::client_frame(0x2, "binary is ignored") +
                                 testing::client_frame(0x1, status)));
    auto frame = testing::read_server_frame(*socket);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 0x1);
    const json::Value reply = parse_json(frame->second);
    EXPECT_EQ(id_of(reply), 4u);
    // The upgraded connection counts without any handshake request, and it is the only client of
    // this daemon.
    EXPECT_EQ(reply.find("result")->find("attached_clients")->as_u64(), 1u);

    // Several requests at once: each reply is a text message of its own.
    std::string burst;
    // The frames lie back to back in one write, so the daemon must split them by their headers and
    // not treat one read as one message.
    for (int i = 0; i < 50; ++i) {
        std::string line = status_line(1000 + i);
        line.pop_back();
        burst += testing::client_frame(0x1, line);
    }
    ASSERT_TRUE(socket->send_all(burst));
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 50; ++i) {
        auto next = testing::read_server_frame(*socket);
        ASSERT_TRUE(next.has_value());
        // Each reply must be a text frame of its own; 50 reads would not succeed if several
        // replies shared a frame.
        ASSERT_EQ(next->first, 0x1);
        ids.push_back(id_of(parse_json(next->second)));
    }
    // The daemon may answer a burst in another order, so the ids are sorted before their range is
    // checked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.front(), 1000u);
    EXPECT_EQ(ids.back(), 1049u);

    // The payload is the close code in two bytes, high byte first: 3 * 256 + 232 = 1000, a normal
    // closure.
    ASSERT_TRUE(socket->send_all(testing::client_frame(0x8, std::string("\x03\xe8", 2))));
    auto closing = testing::read_server_frame(*socket);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->first, 0x8);
    // After its answering close frame the daemon sends nothing more.
    EXPECT_EQ(socket->read_to_end(), "");
}

TEST(DaemonWebSocket, AFrameAboveSixteenMebibytesEndsTheConnection) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    auto socket = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(
        socket->send_all(testing::upgrade_request({"Authorization: Bearer " + daemon.token()})));
    ASSERT_TRUE(socket->read_http_response().has_value());
    // Only the header of the frame: the daemon refuses it before any payload arrives.
    std::string header = testing::client_frame(0x1, "");
    // 127 announces a length of eight bytes, and 0x80 keeps the mask bit that a client frame must
    // have.
    header[1] = static_cast<char>(0x80 | 127);
    // Inserted between the two header bytes and the mask. The bytes read high first as 0x01000001,
    // which is 16777217. The explicit length 8 is needed because the text starts with NUL bytes.
    header.insert(2, std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8));  // 16 MiB + 1
    ASSERT_TRUE(socket->send_all(header));
    // This call tells a connection that was ended from one that is merely silent: it gives nothing
    // when the time-out passes with the connection still open.
    auto rest = socket->read_until_closed();
    ASSERT_TRUE(rest.has_value()) << "the daemon kept the connection";
    EXPECT_EQ(*rest, "") << "no reply and no close frame";
}

// ---- WebSocket faults and limits ----

std::string status_message(int id) {
    std::string line = status_line(id);
    line.pop_back();
    return line;
}

// The frames the daemon sends until it ends the connection; nothing when it keeps it open.
std::optional<std::vector<std::pair<int, std::string>>> frames_until_closed(RawSocket& socket) {
    // Collects the whole stream before cutting it up, so that a connection left open is reported
    // as such whatever frames it had sent.
    std::optional<std::string> bytes = socket.read_until_closed();
    if (!bytes) return std::nullopt;
    std::vector<std::pair<int, std::string>> frames;
    std::size_t at = 0;
    while (at + 2 <= bytes->size()) {
        const int opcode = static_cast<unsigned char>((*bytes)[at]) & 0x0f;
        // Server frames are not masked, so the payload follows directly after the length and no
        // mask has to be skipped.
        std::uint64_t length = static_cast<unsigned char>((*bytes)[at + 1]) & 0x7f;
        at += 2;
        if (length >= 126) {
            // 126 means that two bytes of length follow, 127 that eight do. They are put together
            // high byte first.
            const std::size_t ext = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t k = 0; k < ext && at < bytes->size(); ++k, ++at)
                length = (length << 8) | static_cast<unsigned char>((*bytes)[at]);
        }
        // `substr` stops at the end of the bytes, so a last frame that was cut off is returned
        // with what arrived. The step below then passes the end, and the loop stops.
        frames.emplace_back(opcode, bytes->substr(at, length));
        at += length;
    }
    return frames;
}

// A text message cut into frames: the first says text, the others continue it; only the last
// is final.
std::string fragmented_text(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string frame = testing::client_frame(i == 0 ? 0x1 : 0x0, pieces[i]);
        // Clears the top bit, which marks the last frame of a message. Two pieces start with 0x01
        // (text, more to come) and 0x80 (continuation, last).
        if (i + 1 < pieces.size()) frame[0] = static_cast<char>(frame[0] & 0x7f);
        out += frame;
    }
    return out;
}

// The upgrade request and `first_frames` in one write; the 101 answer is read.
std::optional<RawSocket> upgraded_websocket(Daemon& daemon, const wire::DaemonDiscovery& record,
                                            const std::string& first_frames = "") {
    auto socket = RawSocket::connect_tcp(record.ws_port);
    if (!socket) return std::nullopt;
    const std::string request =
        testing::upgrade_request({"Authorization: Bearer " + daemon.token()});
    // One write, so that the frames can reach the daemon in the same read as the request head. A
    // server that dropped what lies behind the head would lose them.
    if (!socket->send_all(request + first_frames)) return std::nullopt;
    // Takes only the head and its body. Frames that arrived right behind them stay buffered in the
    // socket object and move with it to the caller.
    auto response = socket->read_http_response();
    if (!response || response->first.find(" 101 ") == std::string::npos) return std::nullopt;
    return socket;
}

std::uint64_t attached_clients(RawSocket& client, int id) {
    // The largest value stands for a failed exchange. No real count equals it, so a comparison
    // with an expected number fails, and a polling loop just tries again.
    if (!client.send_all(status_line(id))) return ~0ull;
    // Takes the next line as the answer without looking at its id, so the client must have no
    // other reply outstanding.
    auto reply = client.read_line();
    if (!reply) return ~0ull;
    return parse_json(*reply).find("result")->find("attached_clients")->as_u64();
}

struct WsFaultCase {
    std::string name;
    // Sent right after a valid request, in the same write. Built in the test body: every test
    // program start registers the table, and one case is 64 MiB.
    std::string (*frames)();
    // The code of the close frame after the reply; none: the connection just ends.
    std::optional<int> close_code;
    // When set, sent once the reply has come, while the daemon reads the message begun in
    // `frames`.
    std::string (*later)() = nullptr;

    // Prints the name alone. Without it googletest would print the struct's raw bytes.
    friend void PrintTo(const WsFaultCase& c, std::ostream* out) { *out << c.name; }
};

// The code of a close frame's payload; nothing when it has none.
std::optional<int> close_code_of(const std::pair<int, std::string>& frame) {
    // The code is the first two bytes of the payload, high byte first: 0x03 0xef gives 3 * 256 +
    // 239 = 1007.
    if (frame.first != 0x8 || frame.second.size() < 2) return std::nullopt;
    return (static_cast<unsigned char>(frame.second[0]) << 8) |
           static_cast<unsigned char>(frame.second[1]);
}

// A text message that is not UTF-8 fails the connection with close 1007, as the WebSocket
// protocol has it; a message above the limit ends it with no close frame. Either way the request
// sent before the fault is answered first.
class DaemonWebSocketFault : public SharedDaemonTable<WsFaultCase> {};

TEST_P(DaemonWebSocketFault, AnswersTheRequestBeforeThenEndsTheConnection) {
    ASSERT_TRUE(record.has_value()) << daemon->process().err();
    const WsFaultCase& c = GetParam();
    auto socket = upgraded_websocket(*daemon, *record);
    ASSERT_TRUE(socket.has_value());
    // The daemon may end the connection before the whole of a long fault has gone out.
    (void)socket->send_all(testing::client_frame(0x1, status_message(5)) + c.frames());
    std::vector<std::pair<int, std::string>> frames;
    if (c.later) {
        // Waiting for the reply puts the second half of the bad message into a write of its own,
        // which the daemon can only see after it has taken in the first half.
        auto reply = testing::read_server_frame(*socket);
        ASSERT_TRUE(reply.has_value());
        // Stored with the frames read later, so that the checks below are the same for both kinds
        // of case.
        frames.push_back(*reply);
        (void)socket->send_all(c.later());
    }
    // Nothing here means that the daemon still had the connection open when the time-out passed,
    // which is a failure in each case of the table.
    auto rest = frames_until_closed(*socket);
    ASSERT_TRUE(rest.has_value()) << "the daemon kept the connection";
    frames.insert(frames.end(), rest->begin(), rest->end());
    ASSERT_FALSE(frames.empty()) << "no reply";
    EXPECT_EQ(frames.front().first, 0x1);
    // The id must match, so an error about the bad message can't be mistaken for the reply to the
    // request before it.
    EXPECT_EQ(id_of(parse_json(frames.front().second)), 5u);
    if (!c.close_code) {
        EXPECT_EQ(frames.size(), 1u) << "only the reply, no close frame";
        return;
    }
    ASSERT_EQ(frames.size(), 2u) << "the reply, then the close frame";
    EXPECT_EQ(close_code_of(frames.back()), c.close_code);
}

// The last case sends five frames of 13 MiB. Each is below the 16 MiB frame limit, but together
// they make 65 MiB, so only adding up the frames of a message can catch it. In the case with a
// later write, 0xc3 begins a two-byte character and "(" can't continue it.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonWebSocketFault,
    ::testing::Values(
        WsFaultCase{"text_that_is_not_utf8", [] { return testing::client_frame(0x1, "\xff\xfe"); },
                    1007},
        WsFaultCase{"surrogate_in_a_continuation",
                    [] {
                        // These three bytes would encode U+D800, a surrogate, which UTF-8 does not
                        // allow. They are well-formed by their bit pattern alone, so a check that
                        // merely counts continuation bytes would accept them.
                        return fragmented_text({"ok ", std::string("\xed\xa0\x80", 3)});
                    },
                    1007},
        WsFaultCase{"text_that_turns_bad_in_a_later_write",
                    [] {
                        std::string start = testing::client_frame(0x1, "\"caf");
                        start[0] = static_cast<char>(start[0] & 0x7f);  // more frames follow
                        return start;
                    },
                    1007, [] { return testing::client_frame(0x0, "\xc3("); }},
        // The last frame is empty: the character is cut by the message's end alone.
        WsFaultCase{"message_ends_inside_a_character",
                    [] {
                        // 0xe4 announces a three-byte character and only two bytes of it come.
                        // Each frame so far could be the start of valid text, so the daemon can
                        // judge it only at the final, empty frame.
                        return fragmented_text({std::string("a\xe4\xb8", 3), ""});
                    },
                    1007},
        // Frames under the frame limit that together pass the 64 MiB message limit.
        WsFaultCase{
            "message_above_64_mebibytes",
            [] { return fragmented_text(std::vector<std::string>(5, std::string(13 << 20, 'a'))); },
            std::nullopt}),
    [](const ::testing::TestParamInfo<WsFaultCase>& info) { return info.param.name; });

TEST(DaemonWebSocket, ACharacterSplitAcrossFramesIsFine) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    auto socket = upgraded_websocket(daemon, *record);
    ASSERT_TRUE(socket.has_value());
    std::string status = status_message(6);
    // Adds a member just before the closing brace. Its value is one character of three bytes, e4
    // b8 ad.
    status.insert(status.size() - 1, ",\"x\":\"\xe4\xb8\xad\"");
    // The rest of the request is ASCII, so this finds the character's second byte. The first frame
    // ends with e4 and the second begins with b8 ad; checking each frame by itself would reject
    // both.
    const std::size_t cut = status.find('\xb8');
    ASSERT_TRUE(socket->send_all(fragmented_text({status.substr(0, cut), status.substr(cut)})));
    auto frame = testing::read_server_frame(*socket);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(id_of(parse_json(frame->second)), 6u);
}

TEST(DaemonWebSocket, AFrameSentWithTheUpgradeRequestIsServed) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    // Two requests, so that the test also covers a second frame left waiting behind the first one.
    auto socket = upgraded_websocket(daemon, *record,
                                     testing::client_frame(0x1, status_message(8)) +
                                         testing::client_frame(0x1, status_message(9)));
    ASSERT_TRUE(socket.has_value());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        auto frame = testing::read_server_frame(*socket);
        ASSERT_TRUE(frame.has_value());
        ids.push_back(id_of(parse_json(frame->second)));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{8, 9}));
}

// A short handshake limit, so that the tests see it act.
const testing::ChildSetup kShortHandshakeLimit{{{"KAVREL_HANDSHAKE_LIMIT_MS", "300"}}, {}};

TEST(DaemonWebSocket, AClientThatKeepsItsConnectionAfterCloseIsLetGo) {
    Daemon daemon({}, nullptr, kShortHandshakeLimit);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    // Asks for the count over the pipe, since the WebSocket under test must stay untouched. The
    // watcher counts itself, hence 2 at first and 1 once the other is gone.
    RawSocket watcher = connect_authenticated(daemon, *record);
    auto socket = upgraded_websocket(daemon, *record);
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(attached_clients(watcher, 1), 2u);

    // Close, then neither read nor end the connection.
    ASSERT_TRUE(socket->send_all(testing::client_frame(0x8, std::string("\x03\xe8", 2))));
    int id = 10;
    // Asks again until the count falls, each time with a new id. The client's socket stays open
    // throughout, so the count can fall only because the daemon let go of it.
    EXPECT_TRUE(testing::eventually([&] { return attached_clients(watcher, ++id) == 1u; }))
        << "the closed WebSocket still counts";
    // The close frame was sent before the daemon let go and has been waiting in the socket's
    // receive buffer, so it can still be read now.
    auto closing = testing::read_server_frame(*socket);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->first, 0x8);
}

TEST(DaemonHandshakeLimit, ConnectionsThatNeverCompleteTheirHandshakeAreClosed) {
    Daemon daemon({}, nullptr, kShortHandshakeLimit);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());

    // Five connections that stop at different points before their handshake is complete. All are
    // opened before the first wait, so their limits run side by side rather than one after
    // another.
    auto silent_pipe = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(silent_pipe.has_value());
    auto unauthenticated_pipe = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(unauthenticated_pipe.has_value());
    // A complete request, but not a handshake. It gets an error reply, and the connection must
    // still be closed.
    ASSERT_TRUE(unauthenticated_pipe->send_all(status_line(3)));
    auto half_line = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(half_line.has_value());
    ASSERT_TRUE(half_line->send_all(R"({"jsonrpc":"2.0","id":1,"method":"kavrel/da)"));
    auto half_upgrade = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(half_upgrade.has_value());
    ASSERT_TRUE(half_upgrade->send_all("GET /app HTTP/1.1\r\nConnection: Upgrade\r\n"));
    auto silent_tcp = RawSocket::connect_tcp(record->ws_port);
    ASSERT_TRUE(silent_tcp.has_value());

    // A value means that the peer closed, whatever it sent before; a connection still open would
    // give nothing after the time-out.
    EXPECT_TRUE(silent_pipe->read_until_closed().has_value());
    auto refused = unauthenticated_pipe->read_until_closed();
    ASSERT_TRUE(refused.has_value());
    // The refusal must have reached the client before the connection ended.
    EXPECT_NE(refused->find("\"unauthorized\""), std::string::npos) << *refused;
    EXPECT_TRUE(half_line->read_until_closed().has_value());
    EXPECT_TRUE(half_upgrade->read_until_closed().has_value());
    EXPECT_TRUE(silent_tcp->read_until_closed().has_value());
}

TEST(DaemonHandshakeLimit, ConnectionsPastTheirHandshakeStay) {
    Daemon daemon({}, nullptr, kShortHandshakeLimit);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value());
    RawSocket pipe = connect_authenticated(daemon, *record);
    auto ws = upgraded_websocket(daemon, *record);
    ASSERT_TRUE(ws.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // three limits
    // Both the pipe and the WebSocket must still count. The requests on each then show that they
    // are still served and not just listed.
    EXPECT_EQ(attached_clients(pipe, 2), 2u);
    ASSERT_TRUE(ws->send_all(testing::client_frame(0x1, status_message(3))));
    auto frame = testing::read_server_frame(*ws);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(id_of(parse_json(frame->second)), 3u);
}

// ---- Descriptor exhaustion ----

std::size_t open_descriptors(pid_t pid) {
    // Every step uses the error code, because the process may end while its folder is being read.
    // The count then covers what was seen up to that point, or is 0.
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// "Max open files  <soft>  <hard>  files" of /proc/<pid>/limits.
std::string descriptor_limits(pid_t pid) {
    const std::string limits = testing::read_text("/proc/" + std::to_string(pid) + "/limits");
    std::smatch found;
    if (!std::regex_search(limits, found, std::regex(R"(Max open files\s+(\d+)\s+(\d+))")))
        return "";
    // The soft limit, then the hard one, with one space between; empty text when the line could
    // not be found.
    return found[1].str() + " " + found[2].str();
}

TEST(DaemonDescriptors, TheSoftLimitIsRaisedToTheHardOne) {
    // Starts with a soft limit of 64 and a hard one of 256, so an unchanged soft limit would show
    // as "64 256".
    Daemon daemon({}, nullptr, testing::ChildSetup{{}, std::make_pair(rlim_t{64}, rlim_t{256})});
    ASSERT_TRUE(daemon.discovery().has_value());
    EXPECT_EQ(descriptor_limits(daemon.process().pid()), "256 256");
}

// The descriptors a listing of /proc/self/fd by `ls -l` shows beyond the standard streams and
// the listed folder itself, each as "fd -> target".
std::vector<std::string> descriptors_beyond_the_streams(const std::string& listing) {
    std::vector<std::string> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t arrow = line.find(" -> ");
        // Leaves out the "total" line that `ls -l` prints first.
        if (arrow == std::string::npos) continue;
        // The descriptor number is the last word before the arrow. In a line that ends in "3 ->
        // socket:[77]" this finds the blank before the 3, and the cut gives "3".
        const std::size_t space = line.rfind(' ', arrow - 1);
        const std::string fd = line.substr(space + 1, arrow - space - 1);
        const std::string target = line.substr(arrow + 4);
        // `ls` holds the folder it lists open on a descriptor of its own, whose target lies below
        // /proc. It was not inherited, so it is left out.
        if (fd == "0" || fd == "1" || fd == "2" || target.starts_with("/proc/")) continue;
        out.push_back(fd + " -> " + target);
    }
    return out;
}

// A worker the daemon starts while a client is connected to each of its listeners finds none of
// their connections among its descriptors.
TEST(DaemonDescriptors, AWorkerStartedWhileClientsAreConnectedHoldsNoneOfTheirSockets) {
    testing::TempDir listings;
    const std::filesystem::path worker = listings / "worker";
    // Lists what it inherited, whole or not at all, and ends: the daemon sees a spare that
    // failed to start, which it never reports.
    testing::write_script(worker, "out='" + listings.path().string() +
                                      "'\nls -l /proc/self/fd > \"$out/.fds.$$\" && "
                                      "mv \"$out/.fds.$$\" \"$out/fds.$$\"\n");
    // The script writes under a name that starts with a dot and renames the file when it is
    // complete. Only finished listings begin with "fds.", and the script itself in the same folder
    // is passed over as well.
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const std::string& name : testing::entry_names(listings.path())) {
            if (name.starts_with("fds.")) names.push_back(name);
        }
        return names;
    };
    testing::AhpDaemon d({"--python-bin", worker.string(), "--ahp"}, {});
    auto record = d.daemon.discovery();
    ASSERT_TRUE(record.has_value()) << d.daemon.process().err();
    // The spare the daemon starts first, before any client came.
    ASSERT_TRUE(testing::eventually([&] { return listed().size() == 1; }));
    // Remembered so that the loop below can skip it: this worker started before there was a
    // connection to inherit.
    const std::string before_clients = listed()[0];

    // One client for each of the three listeners: the pipe, the WebSocket and AHP. Each has had an
    // answer before the next worker starts, so all three accepted sockets exist in the daemon by
    // then.
    RawSocket pipe = connect_authenticated(d.daemon, *record);
    auto ws = upgraded_websocket(d.daemon, *record);
    ASSERT_TRUE(ws.has_value());
    testing::AhpClient ide = d.initialized();
    ASSERT_TRUE(ide.call("ping", "null"));
    // A configuration change lets the spare go and starts another.
    ASSERT_TRUE(pipe.send_all(
        R"({"jsonrpc":"2.0","id":2,"method":"kavrel/config/mcp_save","params":{"servers":[]}})"
        "\n"));
    auto saved = pipe.read_line();
    ASSERT_TRUE(saved.has_value());
    ASSERT_NE(saved->find("\"result\""), std::string::npos) << *saved;
    // The second listing must come from a worker started after the save, since the count was 1
    // before the clients came.
    ASSERT_TRUE(testing::eventually([&] { return listed().size() == 2; }))
        << d.daemon.process().out();

    for (const std::string& name : listed()) {
        if (name == before_clients) continue;
        const std::string listing = testing::read_text(listings / name);
        // Makes sure that this is a real listing. An empty or failed one would have no extra
        // descriptors either and would pass the check below.
        EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
        EXPECT_EQ(descriptors_beyond_the_streams(listing), std::vector<std::string>()) << listing;
    }
}

struct ExhaustionCase {
    std::string name;
    rlim_t limit;  // soft and hard
    int pipe_clients;
    int ws_clients;
};

class DaemonDescriptorExhaustion : public ::testing::TestWithParam<ExhaustionCase> {};

TEST_P(DaemonDescriptorExhaustion, AcceptingAgainOnceDescriptorsAreFreeServesNewClients) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own: with no descriptor left they
    // report faults in the daemon that are not there.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    const ExhaustionCase& c = GetParam();
    // With both limits equal, raising the soft one to the hard one changes nothing, and the daemon
    // stays at the case's number.
    Daemon daemon({}, nullptr, testing::ChildSetup{{}, std::make_pair(c.limit, c.limit)});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const pid_t pid = daemon.process().pid();

    // Idle connections until the daemon holds every descriptor it may; the rest wait in the
    // backlogs, and both listeners meet the limit when they try to take them.
    std::vector<RawSocket> idle;
    // A connect succeeds as soon as the listener's backlog has room, without waiting for the
    // daemon to accept. That is why more clients can connect than the daemon has descriptors for.
    for (int i = 0; i < c.pipe_clients; ++i) {
        auto client = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(client.has_value());
        idle.push_back(std::move(*client));
    }
    // Must come before the TCP clients. Once the table is full, the WebSocket listener has no
    // descriptor left for them either and has to fail in its own accept.
    ASSERT_TRUE(testing::eventually([&] { return open_descriptors(pid) >= c.limit; }))
        << open_descriptors(pid) << "\n"
        << daemon.process().out() << daemon.process().err();
    for (int i = 0; i < c.ws_clients; ++i) {
        auto client = RawSocket::connect_tcp(record->ws_port);
        ASSERT_TRUE(client.has_value());
        idle.push_back(std::move(*client));
    }
    // Time for both listeners to run into the limit, which can't be seen from outside.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Closes every client at once. The daemon gets descriptors back only as it notices each end,
    // so the new clients below may have to wait in the backlog for a while.
    idle.clear();

    RawSocket pipe = connect_authenticated(daemon, *record);
    auto ws = upgraded_websocket(daemon, *record);
    ASSERT_TRUE(ws.has_value()) << "the WebSocket listener stopped accepting";
    EXPECT_FALSE(daemon.process().has_exited());
    // Running short of descriptors must be treated as passing, so neither accept loop may have
    // reported that it gave up.
    EXPECT_EQ(daemon.process().out().find("accept-loop failed"), std::string::npos)
        << daemon.process().out();
}

// With the limit at 64, the daemon's own descriptors and 64 pipe clients can't all fit. In the
// second case 50 clients meet a limit of 40.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonDescriptorExhaustion,
    ::testing::Values(ExhaustionCase{"after_every_connection_runtime_served", 64, 64, 4},
                      // Met before some connection runtimes have had a connection: they must
                      // need no descriptor of their own by then.
                      ExhaustionCase{"before_every_connection_runtime_served", 40, 50, 10}),
    [](const ::testing::TestParamInfo<ExhaustionCase>& info) { return info.param.name; });

// ---- AHP settings ----

TEST(DaemonAhp, AhpJsonTurnsTheEndpointPortOnAndItIsRemembered) {
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    // No port is given, so the daemon has to find one itself and publish it in its record.
    testing::write_text(home / "daemon" / "ahp.json", R"({"enabled": true})");
    Daemon daemon({}, &home);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    ASSERT_TRUE(record->ahp_port.has_value());
    EXPECT_EQ(record->ahp_path, "/ahp");
    // The chosen port is kept in a file of its own beside the settings, as plain digits and a line
    // feed, and must agree with the record.
    EXPECT_EQ(testing::read_text(home / "daemon" / "ahp.port"),
              std::to_string(*record->ahp_port) + "\n");
    EXPECT_EQ(testing::mode_of(home / "daemon" / "ahp.token"), 0600u);
    // Waits, because the listening line may come after the record. Its port is written as
    // Some(...), where a daemon without AHP logs None.
    EXPECT_TRUE(testing::eventually([&] {
        return daemon.process().out().find("ahp_port=Some(" + std::to_string(*record->ahp_port) +
                                           ")\n") != std::string::npos;
    })) << daemon.process().out();
}

TEST(DaemonAhp, AnInvalidAhpJsonIsReportedAndTheDaemonRunsWithoutIt) {
    testing::TempDir scratch;
    const std::filesystem::path home = scratch / "home";
    testing::write_text(home / "daemon" / "ahp.json", R"({"enabled": "yes"})");
    Daemon daemon({}, &home);
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    // A bad settings file costs only the AHP endpoint; the daemon itself must start and publish
    // its record.
    EXPECT_FALSE(record->ahp_port.has_value());
    // The log is read without waiting, so the warning has to be written before the record. The
    // reason is the same text that `read_ahp_settings` returns, with the path of the file in
    // front.
    EXPECT_NE(daemon.process().out().find(
                  " WARN kavrel_daemon: ahp.json is not valid; no AHP endpoint reason=" +
                  (home / "daemon" / "ahp.json").string() + ": \"enabled\" is not true or false\n"),
              std::string::npos)
        << daemon.process().out();
}

TEST(DaemonAhp, ATakenPortFromTheFileIsSkippedButFromTheCommandLineFailsTheStart) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket must listen and stay open through both halves of the test, so that each daemon
    // finds the port taken.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    {
        testing::TempDir scratch;
        const std::filesystem::path home = scratch / "home";
        testing::write_text(home / "daemon" / "ahp.json",
                            R"({"enabled": true, "port": )" + port + "}");
        Daemon daemon({}, &home);
        auto record = daemon.discovery();
        ASSERT_TRUE(record.has_value()) << daemon.process().err();
        ASSERT_TRUE(record->ahp_port.has_value());
        // The record has to name the port really in use, not the one the file asked for.
        EXPECT_NE(std::to_string(*record->ahp_port), port);
        // The match ends at "err=", which leaves the wording of the system's error open.
        EXPECT_NE(
            daemon.process().out().find(
                "INFO kavrel_daemon: AHP port not free; trying the next port=" + port + " err="),
            std::string::npos)
            << daemon.process().out();
    }
    {
        // This daemon has a new home without an ahp.json, so the port comes from the command line
        // alone. Asked for there, it may not be replaced by another, and the start fails with code
        // 1.
        Daemon daemon({"--ahp-port", port});
        EXPECT_EQ(daemon.process().wait_exit(), 1);
        EXPECT_EQ(daemon.process().err(),
                  "kavrel-daemon failed to start: I/O error: Address already in use\n");
    }
    ::close(fd);
}

}  // namespace
}  // namespace kavrel::daemon
