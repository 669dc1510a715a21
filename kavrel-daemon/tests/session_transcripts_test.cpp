// Removing a deleted session's saved transcripts from the home's sessions folder.

#include "workspace/session_transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::entry_names;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// The id goes in unescaped, so it must hold nothing that JSON would escape. The default extra adds
// "cwd"; passing "" leaves it out, which gives a header whose session is not listed.
std::string header(const std::string& id, const std::string& extra = R"(,"cwd":"/p")") {
    return R"({"type":"session","id":")" + id + R"(","timestamp":"2025")" + extra + "}\n";
}

// The sessions folder is not made here. It first appears when write() puts a file in it, so a test
// can start from a missing folder.
class RemoveTranscriptsTest : public ::testing::Test {
  protected:
    fs::path sessions() const { return home.path() / "sessions"; }
    void write(const std::string& name, const std::string& text) {
        write_text(sessions() / name, text);
    }
    std::vector<std::string> left() const { return entry_names(sessions()); }

    TempDir home;
};

TEST_F(RemoveTranscriptsTest, NameForms) {
    // Two name forms match: the bare id, which decides whatever the header says, and a prefix
    // ending in a dash before the id, which gives way when the header names another session. So
    // foo-s1.jsonl stays when its header says "other", while x-s1.jsonl goes when its header has
    // no id.
    const struct {
        const char* name;
        const char* first_line;
        bool removed;
        const char* why;
    } cases[] = {
        {"s1.jsonl", R"({"id":"other"})", true, "the name alone decides"},
        {"x-s1.jsonl", R"({"id":"s1"})", true, "the header agrees"},
        {"2025-01-01-s1.jsonl", "", true, "an empty file names nobody else"},
        {"x-s1.jsonl", "not json", true, "an unreadable header names nobody else"},
        {"x-s1.jsonl", R"({"type":"session"})", true, "a header without an id"},
        {"foo-s1.jsonl", R"({"id":"other"})", false, "the transcript of session foo-s1"},
        {"foo-s1.jsonl", R"({"id":"foo-s1"})", false, "the transcript of session foo-s1"},
        {"s10.jsonl", R"({"id":"other"})", false, "another name"},
        {"x-s10.jsonl", R"({"id":"other"})", false, "another name"},
        {"xs1.jsonl", R"({"id":"other"})", false, "another name"},
        {"s1.JSONL", R"({"id":"other"})", false, "not a transcript"},
        {"s1.jsonl.bak", R"({"id":"other"})", false, "not a transcript"},
        {"s1.json", R"({"id":"other"})", false, "not a transcript"},
    };
    for (const auto& c : cases) {
        write(c.name, std::string(c.first_line) + "\n");
        EXPECT_EQ(remove_session_transcripts(home.path(), "s1"), c.removed) << c.name << c.why;
        EXPECT_EQ(fs::exists(sessions() / c.name), !c.removed) << c.name << c.why;
        // Clears a kept file so that it cannot affect the next case; for a removed one this does
        // nothing.
        fs::remove(sessions() / c.name);
    }
}

TEST_F(RemoveTranscriptsTest, AHeaderNamingTheIdRemovesAFileOfAnyName) {
    write("x-s1.jsonl", header("s1"));
    write("s1.jsonl", header("s1"));
    write("s10.jsonl", header("s10"));
    // The name says nothing of s1, so this file goes by its header alone.
    write("other.jsonl", header("s1"));
    write("crlf.jsonl", R"({"id":"s1"})"
                        "\r\nmore\n");      // no header, yet its first line names s1
    write("padded.jsonl", header(" s1 "));  // listed as s1, but "id" differs
    // The missing brace makes this line invalid JSON, so it names no session, and the file name
    // does not match either.
    write("torn.jsonl", R"({"id":"s1")");
    write("nested-id.jsonl", R"({"session":{"id":"s1"}})"
                             "\n");
    EXPECT_TRUE(remove_session_transcripts(home.path(), "s1"));
    EXPECT_EQ(left(), (std::vector<std::string>{"nested-id.jsonl", "padded.jsonl", "s10.jsonl",
                                                "torn.jsonl"}));
}

TEST_F(RemoveTranscriptsTest, HeadersCountOnlyWhenTheSessionIsListed) {
    // The only header naming s1 lacks "cwd", so no saved session has that id.
    write("a.jsonl", header("s1", ""));
    EXPECT_FALSE(remove_session_transcripts(home.path(), "s1"));
    EXPECT_EQ(left(), (std::vector<std::string>{"a.jsonl"}));
    // Once another transcript lists s1, the first one goes too.
    write("b.jsonl", header("s1"));
    EXPECT_TRUE(remove_session_transcripts(home.path(), "s1"));
    EXPECT_TRUE(left().empty());
}

TEST_F(RemoveTranscriptsTest, OnlyRegularFilesOfTheFolderAreTouched) {
    write("target.txt", "kept");
    // The link's name matches s1 by its dash form, as does that of the directory below, but of the
    // two just the link is removed.
    fs::create_symlink(sessions() / "target.txt", sessions() / "link-s1.jsonl");
    fs::create_directories(sessions() / "dir-s1.jsonl");
    ASSERT_EQ(::mkfifo((sessions() / "fifo-s2.jsonl").c_str(), 0600), 0);
    // This lists s2 and gives the second call a file to delete, so that call returns true although
    // the FIFO stays.
    write("named.jsonl", header("s2"));
    // The link itself is deleted, not what it leads to.
    EXPECT_TRUE(remove_session_transcripts(home.path(), "s1"));
    EXPECT_EQ(left(), (std::vector<std::string>{"dir-s1.jsonl", "fifo-s2.jsonl", "named.jsonl",
                                                "target.txt"}));
    // A FIFO is neither opened (which would wait for a writer) nor deleted.
    EXPECT_TRUE(remove_session_transcripts(home.path(), "s2"));
    EXPECT_EQ(left(), (std::vector<std::string>{"dir-s1.jsonl", "fifo-s2.jsonl", "target.txt"}));
}

TEST_F(RemoveTranscriptsTest, IdsThatNameNoFileOfTheFolderAreRefused) {
    // This is the file "../x" would lead to from the sessions folder.
    write_text(home.path() / "x.jsonl", header("x"));
    // An empty id would turn the two name forms into "-.jsonl" as an ending and ".jsonl" as a
    // whole name, which this file and the next one match.
    write("a-.jsonl", header("other"));
    write(".jsonl", header("other"));
    // The length 4 keeps the zero byte inside the last id; without it the string would end after
    // s1.
    for (const std::string& id : {std::string(""), std::string("../x"), std::string("..\\x"),
                                  std::string("a/b"), std::string("s1\0x", 4)}) {
        EXPECT_FALSE(remove_session_transcripts(home.path(), id)) << id;
    }
    EXPECT_TRUE(fs::exists(home.path() / "x.jsonl"));
    EXPECT_EQ(left(), (std::vector<std::string>{".jsonl", "a-.jsonl"}));
}

TEST_F(RemoveTranscriptsTest, AFolderThatCannotBeListedGivesFalse) {
    EXPECT_FALSE(remove_session_transcripts(home.path(), "s1"));  // missing
    write_text(sessions(), "a file in place of the folder");
    EXPECT_FALSE(remove_session_transcripts(home.path(), "s1"));
    fs::remove(sessions());

    write("s1.jsonl", header("s1"));
    // Lets the child's user pass through the home, so that the mode of the sessions folder is what
    // stops it.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sessions().c_str(), 0), 0);
    // As an unprivileged user, for whom the folder's mode counts even when the tests run as root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group changes first, because after setuid the process may no longer change it. Exit
        // code 2 means the switch of user failed, 1 that the call returned true, 0 the expected
        // false. Leaving by _exit skips the destructors, so the child does not delete the home its
        // parent still uses.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(remove_session_transcripts(home.path(), "s1") ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Gives access back so that left() can list the folder and the home can be cleaned up.
    ASSERT_EQ(::chmod(sessions().c_str(), 0700), 0);
    EXPECT_EQ(left(), (std::vector<std::string>{"s1.jsonl"}));
}

}  // namespace
}  // namespace kavrel::daemon
