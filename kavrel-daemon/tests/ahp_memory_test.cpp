// What the daemon keeps for IDE clients stays bounded, whatever they do: a client that never
// reads is ended once its backlog passes the bound, and a followed session does not grow the
// daemon turn after turn.

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace kavrel::testing
