// What the daemon keeps for IDE clients stays bounded, whatever they do: a client that never
// reads is ended once its backlog passes the bound, and a followed session does not grow the
// daemon turn after turn.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"

namespace kavrel::testing {
namespace {

TEST(AhpMemory, AClientThatNeverReadsIsEndedAndItsBacklogGoes) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto folder = d.trusted_session(c, "ahp-session:/m1", "big");
    // Bytes that are no UTF-8, so that each reply is the Base64 of the whole file.
    std::ofstream(folder / "big.bin", std::ios::binary) << std::string(8 * 1024 * 1024, '\xff');
    const pid_t pid = d.daemon.process().pid();
    const std::uint64_t before = resident_kib(pid);

    const std::string read =
        R"({"jsonrpc":"2.0","id":1,"method":"resourceRead","params":{"uri":")" +
        folder_uri(folder / "big.bin") + R"("}})";
    for (int i = 0; i < 40; ++i) {
        if (!c.send_text(read)) break;  // ended meanwhile
    }
    // Everything the daemon still sends, then the end: the connection does not stay open.
    EXPECT_TRUE(c.read_until_closed());
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: client does not read"), std::string::npos) << log;

    // The daemon goes on serving others, and what it held for the client is gone.
    AhpClient other = d.initialized(R"({"clientId":"ide-2","protocolVersions":["1.0.0"]})");
    EXPECT_TRUE(other.call("ping", "null"));
#if !defined(__SANITIZE_ADDRESS__)  // its allocator keeps freed memory in a quarantine
    // 40 replies of 11 MiB each would be 440 MiB; the bound is 32 MiB, and once the connection
    // is down its share goes back.
    EXPECT_TRUE(eventually([&] { return resident_kib(pid) < before + 32 * 1024; }))
        << "before " << before << " KiB, now " << resident_kib(pid) << " KiB";
#endif
}

// The resident memory of one daemon over a soak, or why the soak stopped.
struct SoakResident {
    std::uint64_t at_hundred_kib = 0;
    std::uint64_t at_end_kib = 0;
    std::string failure;
};

constexpr int kSoakTurns = 1000;
constexpr int kSettledTurns = 100;
// Large enough that the bounded logs (the session bus's and the endpoint's replay) are full
// well before turn 100, and that a turn kept for good would weigh far beyond the bound below.
constexpr std::size_t kSoakText = 128 * 1024;

// Reads the pipe until the reply to request `id`; its text, or nothing when the pipe ended.
std::optional<std::string> pipe_reply(RawSocket& pipe, std::uint64_t id) {
    while (auto line = pipe.read_line()) {
        auto message = json::parse(*line);
        if (!message || !message->is_object()) continue;
        const Value* got = message->as_object().find("id");
        if (got && got->kind() == json::Kind::unsigned_int && got->as_u64() == id) return line;
    }
    return std::nullopt;
}

// kSoakTurns turns of the mock's echo of a large text in a session made for the soak, each
// prompted over the app pipe. `ready` runs once the session exists, and `follow` reads what an
// IDE client gets of each turn before its reply is awaited; each gives why it failed, if it did.
SoakResident soak(Daemon& daemon, const std::filesystem::path& folder,
                  const std::function<std::string()>& ready,
                  const std::function<std::string(int turn)>& follow) {
    SoakResident out;
    auto pipe = app_pipe(daemon);
    if (!pipe) return {0, 0, "no app pipe"};
    std::string cwd;
    json::write_string(cwd, folder.string());
    pipe->send_all(R"({"jsonrpc":"2.0","id":1,"method":"kavrel/session/create","params":{"cwd":)" +
                   cwd +
                   R"(,"session_id":"soak"}})"
                   "\n");
    auto created = pipe_reply(*pipe, 1);
    if (!created || created->find(R"("error")") != std::string::npos) {
        return {0, 0, "create: " + created.value_or("no reply")};
    }
    if (std::string failed = ready(); !failed.empty()) return {0, 0, failed};
    const pid_t pid = daemon.process().pid();
    for (int turn = 1; turn <= kSoakTurns; ++turn) {
        const std::uint64_t id = 1 + static_cast<std::uint64_t>(turn);
        // Each turn's text differs, so that nothing could share one turn's with another's.
        std::string text = std::to_string(turn) + " ";
        text.resize(kSoakText, static_cast<char>('a' + turn % 26));
        pipe->send_all(
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
            R"(,"method":"kavrel/session/prompt","params":{"session_id":"soak","text":")" + text +
            "\"}}\n");
        if (std::string failed = follow(turn); !failed.empty()) {
            return {0, 0, "turn " + std::to_string(turn) + ": " + failed};
        }
        auto replied = pipe_reply(*pipe, id);
        if (!replied || replied->find(R"("error")") != std::string::npos) {
            return {0, 0, "turn " + std::to_string(turn) + ": " + replied.value_or("no reply")};
        }
        if (turn == kSettledTurns) out.at_hundred_kib = resident_kib(pid);
    }
    out.at_end_kib = resident_kib(pid);
    return out;
}

// The same turns on a daemon whose endpoint a client follows and on one without the endpoint:
// the session's committed log grows with the turns on both (it keeps thousands of messages),
// so what the endpoint adds is the difference of the two growths after turn 100.
TEST(AhpMemory, AFollowedSessionDoesNotGrowTheDaemonAfterItsFirstHundredTurns) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "its allocator keeps freed memory in a quarantine";
#endif
    // Blocks of a turn's size come straight from the system and go back to it, so that resident
    // memory shows what each daemon keeps rather than where holes fell in its heap (which
    // varied by several MiB from run to run).
    const ChildSetup exact_heap{.env = {{"MALLOC_MMAP_THRESHOLD_", "65536"}}};
    AhpDaemon d(exact_heap);
    Daemon plain({"--mock-engine"}, nullptr, exact_heap);
    const auto folder = d.scratch / "soak";
    std::filesystem::create_directories(folder);

    SoakResident without_endpoint;
    const auto nothing = [] { return std::string(); };
    std::thread beside(
        [&] { without_endpoint = soak(plain, folder, nothing, [&](int) { return nothing(); }); });

    AhpClient c = d.initialized();
    const std::string chat = "ahp-chat:/soak";
    // The session appears on the root channel; the client follows all of it.
    const auto follow_session = [&]() -> std::string {
        if (!c.next_notification("root/sessionAdded")) return "no sessionAdded";
        for (const std::string& channel : {std::string("ahp-session:/soak"), chat}) {
            auto subscribed = c.call("subscribe", R"({"channel":")" + channel + R"("})");
            if (!subscribed || !at(*subscribed, {"result", "snapshot"}).is_object()) {
                return "subscribe " + channel;
            }
        }
        return std::string();
    };
    const SoakResident followed = soak(d.daemon, folder, follow_session, [&](int turn) {
        // The first turns' forms are checked against the schema like every other test's;
        // a thousand more of the same would only weigh on this program.
        c.checks_schema = turn <= 2;
        const std::vector<Value> actions = actions_until(c, chat, "chat/turnComplete");
        c.seen.clear();
        if (actions.empty() ||
            at(actions.back(), {"action", "type"}).as_string() != "chat/turnComplete") {
            return std::string("the turn did not complete on the chat channel");
        }
        // The client got the whole answer: the mock's echo of the turn's text.
        std::size_t answered = 0;
        for (const Value& a : actions) {
            const std::string& type = at(a, {"action", "type"}).as_string();
            if (type == "chat/responsePart")
                answered += at(a, {"action", "part", "content"}).as_string().size();
            if (type == "chat/delta") answered += at(a, {"action", "content"}).as_string().size();
        }
        if (answered != std::string_view("mock-echo: ").size() + kSoakText) {
            return "an answer of " + std::to_string(answered) + " bytes";
        }
        return std::string();
    });
    beside.join();
    ASSERT_EQ(followed.failure, "") << d.daemon.process().err();
    ASSERT_EQ(without_endpoint.failure, "") << plain.process().err();

    const auto growth = [](const SoakResident& r) {
        return static_cast<std::int64_t>(r.at_end_kib) -
               static_cast<std::int64_t>(r.at_hundred_kib);
    };
    // A chat keeping every turn would add some 230 MiB here.
    const std::int64_t added_kib = growth(followed) - growth(without_endpoint);
    EXPECT_LT(added_kib, 4 * 1024)
        << "followed: " << followed.at_hundred_kib << " KiB at turn " << kSettledTurns << ", "
        << followed.at_end_kib << " KiB at turn " << kSoakTurns
        << "; without the endpoint: " << without_endpoint.at_hundred_kib << " KiB, "
        << without_endpoint.at_end_kib << " KiB";
}

}  // namespace
}  // namespace kavrel::testing
