// Local resources read from the IDE: inside the roots only, regular files only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"

namespace kavrel::testing {
namespace {

// Builds a folder that a session works in and a second one beside it, fills them with edge-case
// files, links and a FIFO, then asks the daemon over the protocol to read, list and resolve them.
// A table pairs request parameters with the exact reply text, and one loop sends the rows over a
// single connection. The session has to be created first, since its working directory is what
// makes the folder readable. Replies are mostly compared as text, so a changed message or field
// order fails too.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AhpEndpoint, LocalResourcesStayInsideTheRootsAndReadOnlyRegularFiles) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    const auto work = d.scratch / "work";
    const auto outside = d.scratch / "outside";
    std::filesystem::create_directories(work / "sub");
    std::filesystem::create_directories(outside);
    auto created =
        create_session(c, create_params("ahp-session:/r1", work), R"("result":{"trusted":true})");
    ASSERT_TRUE(created);
    // The reads below depend on this: a null result means the session was accepted, and with it
    // its working directory as a root.
    ASSERT_EQ(text_of(at(*created, {"result"})), "null") << text_of(*created);
    write_file(work / "a.txt", "hello");
    write_file(work / "empty", "");
    write_file(work / "bin", "\xff");
    // 8388608 bytes is 8 MiB, the largest size still read. The next file is one byte longer and is
    // refused, so the pair pins the limit from both sides.
    write_file(work / "exact", std::string(8388608, 'x'));
    write_file(work / "big", std::string(8388609, 'x'));
    write_file(outside / "secret", "no");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // the daemon has to find out the file type without waiting on it.
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    // Both links lie inside the root but lead outside, one straight to a file and one to a folder
    // in the middle of a path. A check of the path's text alone would let both through.
    std::filesystem::create_symlink(outside / "secret", work / "escape");
    std::filesystem::create_symlink(outside, work / "away");
    const auto uri = [](const std::filesystem::path& p) { return folder_uri(p); };
    // A file outside gets this same answer whether it exists or not, so the reply does not tell
    // which. Inside the root a missing file is named instead.
    const std::string read_refusal =
        R"({"code":-32009,"message":"Only files inside a trusted folder or the working directory of a session can be read"})";
    struct Case {
        std::string params;
        std::string reply;  // the result, or the error
        const char* why;
    };
    // The lone byte 0xff is not valid UTF-8, so its row expects base64 unasked: the bits 111111
    // and 11, padded to 110000, are 63 and 48, hence "/w==".
    const std::vector<Case> reads = {
        {R"({"uri":")" + uri(work / "a.txt") + R"("})", R"({"data":"hello","encoding":"utf-8"})",
         "text"},
        {R"({"uri":")" + uri(work / "a.txt") + R"(","encoding":"base64"})",
         R"({"data":"aGVsbG8=","encoding":"base64"})", "base64 asked for"},
        {R"({"uri":")" + uri(work / "bin") + R"("})", R"({"data":"/w==","encoding":"base64"})",
         "not UTF-8"},
        {R"({"uri":")" + uri(work / "empty") + R"("})", R"({"data":"","encoding":"utf-8"})",
         "empty"},
        {R"({"uri":")" + uri(work / "fifo") + R"("})",
         R"({"code":-32008,"message":"Not a file: )" + (work / "fifo").string() + R"("})",
         "a FIFO is no file and must not hang the daemon"},
        {R"({"uri":")" + uri(work / "sub") + R"("})",
         R"({"code":-32008,"message":"Not a file: )" + (work / "sub").string() + R"("})",
         "a folder"},
        {R"({"uri":")" + uri(work / "big") + R"("})",
         R"({"code":-32602,"message":"The file is larger than 8388608 bytes"})", "one byte over"},
        {R"({"uri":")" + uri(work / "missing") + R"("})",
         R"({"code":-32008,"message":")" + (work / "missing").string() +
             R"(: No such file or directory"})",
         "missing inside a root"},
        {R"({"uri":")" + uri(outside / "missing") + R"("})", read_refusal, "missing outside"},
        {R"({"uri":")" + uri(outside / "secret") + R"("})", read_refusal, "outside every root"},
        {R"({"uri":")" + uri(work / "escape") + R"("})", read_refusal, "a link out of the root"},
        {R"({"uri":")" + uri(work / "away" / "secret") + R"("})", read_refusal,
         "a linked folder out of the root"},
        {R"({"uri":")" + uri(work) + R"(/a.txt%00.png"})",
         R"({"code":-32602,"message":"uri must be a local file: URI"})", "a NUL byte is refused"},
        {R"({"uri":"kavrel-content:/r1/none"})",
         R"({"code":-32008,"message":"The content is not kept any more"})", "no kept content"},
        {R"({})", R"({"code":-32602,"message":"uri is required"})", "no uri"},
    };
    for (const Case& k : reads) {
        auto reply = c.call("resourceRead", k.params);
        ASSERT_TRUE(reply) << k.why;
        const Value& result = at(*reply, {"result"});
        // A null result selects the error for the comparison, so one column serves both successes
        // and refusals.
        EXPECT_EQ(result.is_null() ? text_of(at(*reply, {"error"})) : text_of(result), k.reply)
            << k.why;
    }
    auto exact = c.call("resourceRead", R"({"uri":")" + uri(work / "exact") + R"("})");
    ASSERT_TRUE(exact);
    // The length also shows the encoding: ASCII text stays at 8388608 characters, while base64
    // would need 11184812.
    EXPECT_EQ(at(*exact, {"result", "data"}).as_string().size(), 8388608u);

    auto listed = c.call("resourceList", R"({"uri":")" + uri(work) + R"("})");
    ASSERT_TRUE(listed);
    // The entries come sorted by name, links are reported as links without being followed, and the
    // FIFO counts as "file" here although reading it is refused.
    EXPECT_EQ(text_of(at(*listed, {"result", "entries"})),
              R"([{"name":"a.txt","type":"file"},{"name":"away","type":"symlink"},)"
              R"({"name":"big","type":"file"},{"name":"bin","type":"file"},)"
              R"({"name":"empty","type":"file"},{"name":"escape","type":"symlink"},)"
              R"({"name":"exact","type":"file"},{"name":"fifo","type":"file"},)"
              R"({"name":"sub","type":"directory"}])");
    // Unfollowed, the link is itself an entry inside the root, so it can be described even though
    // reading through it is refused.
    auto link = c.call("resourceResolve",
                       R"({"uri":")" + uri(work / "escape") + R"(","followSymlinks":false})");
    ASSERT_TRUE(link);
    EXPECT_EQ(at(*link, {"result", "type"}).as_string(), "symlink") << text_of(*link);
    auto followed = c.call("resourceResolve", R"({"uri":")" + uri(work / "sub") + R"("})");
    ASSERT_TRUE(followed);
    EXPECT_EQ(
        text_of(at(*followed, {"result"})),
        R"({"uri":")" + uri(std::filesystem::canonical(work / "sub")) + R"(","type":"directory"})");
}

}  // namespace
}  // namespace kavrel::testing
