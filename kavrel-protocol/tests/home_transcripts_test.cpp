// Saved session transcripts: titles, folder keys, headers, the listing, the lookup by id and
// the rebuilt history, over temporary homes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/transcripts.h"
#include "json/reader.h"
#include "platform/canonical_path.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::CommittedMessage;
using wire::PersistedSessionSummary;

// Backslashes doubled for a JSON text.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // One backslash becomes two, so C:\proj can stand inside a JSON string. Quotes and control
        // characters are not escaped; callers must not pass them.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Builds a session's first line without a newline, so that a test can end it with LF, CRLF or
// nothing. Only the folder is escaped; id and timestamp go in byte for byte, which lets a case
// plant a byte that is not UTF-8.
std::string header(const std::string& id, const std::string& cwd = "C:\\proj",
                   const std::string& timestamp = "2025-01-01T00:00:00Z") {
    return R"({"type":"session","id":")" + id + R"(","timestamp":")" + timestamp + R"(","cwd":")" +
           escaped(cwd) + R"("})";
}

// The text is inserted unescaped and the line has no id, so the history has to make one up from
// the line's position.
std::string user_line(const std::string& text) {
    return R"({"type":"message","message":{"role":"user","content":")" + text + R"("}})";
}

// The ending follows the last line too. A torn last line therefore has to be appended by hand,
// outside this call.
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string out;
    for (const std::string& line : lines) out += line + end;
    return out;
}

void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    struct timespec times[2];
    // Splits milliseconds into seconds and nanoseconds: 1700000000123 becomes 1700000000 s and
    // 123000000 ns. Negative times must be whole seconds, as -5000 is; otherwise the remainder
    // gives a negative nanosecond count, which the call rejects.
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    // A failed assertion leaves just this helper; the calling test is marked failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keeps the order of the listing, so a test that is not about order has to sort the result first.
std::vector<std::string> ids_of(const std::vector<PersistedSessionSummary>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.session_id);
    return ids;
}

// Each test gets its own empty home. The sessions folder does not exist until the first write,
// which creates it along with any folder inside the given name; writing a name again replaces the
// file.
class TranscriptsTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = sessions_dir(home.path()) / name;
        write_text(path, text);
        return path;
    }

    TempDir home;
};

// ---------------------------------------------------------------------------------------------
// Titles and keys

TEST(SessionTitle, CollapsesWhiteSpaceAndShortens) {
    const std::string hundred(100, 'a');
    const std::string ninety_eight(98, 'b');
    // Length is counted in characters, not bytes, and a longer title keeps 99 of them plus an
    // ellipsis. The 101 two-byte characters are 202 bytes and are cut to 198 bytes plus the
    // ellipsis. If the cut leaves a blank at the end, it goes: 98 letters and a blank become 98
    // letters and the ellipsis.
    const struct {
        const char* why;
        // In the case with Unicode blanks the literal is split because b and c are hex digits,
        // which a preceding \x escape would swallow.
        std::string text;
        std::optional<std::string> title;
    } cases[] = {
        {"runs of blanks, tabs and line breaks", "  fix \t the\n\r\nbug  ", "fix the bug"},
        {"Unicode white space splits too",
         "a\xE3\x80\x80"
         "b\xC2\xA0"
         "c",
         "a b c"},
        {"only white space", " \t\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"exactly 100 characters", hundred, hundred},
        {"101 characters", hundred + "z", std::string(99, 'a') + "\xE2\x80\xA6"},
        {"the 99th character is a blank", ninety_eight + " cdef", ninety_eight + "\xE2\x80\xA6"},
        {"101 two-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 101; ++i) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 99; ++i) s += "\xC3\xA9";
             return s + "\xE2\x80\xA6";
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_session_title(c.text), c.title) << c.why;
    }
}

TEST(SessionCwdKey, FoldsSeparatorsAndTrailingOnes) {
    // Outer blanks go, slashes turn into backslashes, and then trailing separators are dropped. A
    // path made of nothing but separators therefore ends up as the empty key.
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"  /home/me/proj/  ", "\\home\\me\\proj"},
        {"C:\\proj\\\\/", "C:\\proj"},
        {"C:/proj", "C:\\proj"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_cwd_key(c.path), c.key) << c.path;
    // Letter case folds only where the system ignores it in file names.
    EXPECT_EQ(normalize_cwd_key("C:/Proj") == normalize_cwd_key("c:\\proj"),
              platform::kPathsIgnoreCase);
}

TEST(SessionMessageText, JoinsTextParts) {
    // Text parts are joined by one blank, and an empty part still takes its place: "a", "" and "b"
    // give two blanks in a row. The image and the part whose text is a number are left out
    // entirely, or more blanks would appear.
    const struct {
        const char* message;
        const char* text;
    } cases[] = {
        {R"({"content":"plain"})", "plain"},
        {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},)"
         R"({"type":"text","text":"b"},{"type":"text","text":7}]})",
         "a  b"},
        {R"({"content":5})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_text(*json::parse(c.message)), c.text) << c.message;
    }
}

// ---------------------------------------------------------------------------------------------
// Headers

TEST_F(TranscriptsTest, HeaderAndTitleOfOneFile) {
    std::string huge(4 << 20, 'x');
    std::vector<std::string> no_user(199, R"({"type":"message","message":{"role":"assistant"}})");
    std::vector<std::string> late_user = no_user;
    late_user.push_back(user_line("too late"));
    std::vector<std::string> last_in_scan(198, "not json");
    last_in_scan.push_back(user_line("just in time"));
    // Faults in the first line mean that the file is no transcript at all. Faults after it cost at
    // most the title, which then falls back to "(no messages)".
    const struct {
        const char* why;
        std::string text;
        std::optional<std::string> title;  // nothing: not a transcript
    } cases[] = {
        {"empty file", "", std::nullopt},
        {"bad first line", "{\"type\":\"session\"\n" + user_line("hi") + "\n", std::nullopt},
        {"first line is not a session header",
         R"({"type":"sessions","id":"s","timestamp":"t","cwd":"c"})"
         "\n",
         std::nullopt},
        {"blank id", header("  ") + "\n", std::nullopt},
        {"blank cwd", header("s", " \t") + "\n", std::nullopt},
        {"blank timestamp", header("s", "c", "") + "\n", std::nullopt},
        {"id of another type", R"({"type":"session","id":5,"timestamp":"t","cwd":"c"})",
         std::nullopt},
        {"first line not UTF-8", header("s\xFF") + "\n", std::nullopt},
        {"two values on the first line", header("s") + " {}\n", std::nullopt},
        {"header alone, no newline", header("s"), "(no messages)"},
        {"CRLF lines", header("s") + "\r\n" + user_line("hello") + "\r\n", "hello"},
        {"torn last line", header("s") + "\n" + R"({"type":"message","message":{"role":"us)",
         "(no messages)"},
        {"user message with only blanks is passed over",
         joined({header("s"), user_line("   "), user_line("second")}), "second"},
        {"a huge line is read whole",
         joined({header("s"), R"({"type":"note","data":")" + huge + R"("})", user_line("after")}),
         "after"},
        {"a huge torn line", header("s") + "\n{\"" + huge, "(no messages)"},
        {"text that is not UTF-8 ends the scan",
         joined({header("s"), "{\"x\":\"\xC3\"}", user_line("after")}), "(no messages)"},
        {"line 201 does not count", joined({header("s")}) + joined(late_user), "(no messages)"},
        {"line 200 counts", joined({header("s")}) + joined(last_in_scan), "just in time"},
        {"role must be exactly user",
         joined({header("s"), R"({"type":"message","message":{"role":"User","content":"x"}})"}),
         "(no messages)"},
    };
    for (const auto& c : cases) {
        const fs::path path = write("t-s.jsonl", c.text);
        auto summary = read_session_header(path);
        // An expected title stands for an accepted file, so presence is compared first and the
        // title is dereferenced only when both sides agree.
        ASSERT_EQ(summary.has_value(), c.title.has_value()) << c.why;
        if (summary) {
            EXPECT_EQ(summary->title, *c.title) << c.why;
        }
    }
}

TEST_F(TranscriptsTest, HeaderValuesAreTrimmedAndTheTimeIsTheFiles) {
    const fs::path path = write("a.jsonl", header(" s1 ", " C:\\proj ", " 2025 ") + "\n");
    // The odd 123 ms show that the time is kept to the millisecond and not rounded to seconds.
    set_mtime_ms(path, 1700000000123);
    EXPECT_EQ(read_session_header(path),
              (PersistedSessionSummary{"s1", "C:\\proj", "(no messages)", "2025", 1700000000123}));
    set_mtime_ms(path, -5000);
    // The time is unsigned, so a file dated before 1970 is reported as 0 instead of wrapping to a
    // huge value that would sort it first.
    EXPECT_EQ(read_session_header(path)->updated_at_ms, 0u);
    EXPECT_EQ(read_session_header(sessions_dir(home.path()) / "missing.jsonl"), std::nullopt);
}

// Readers are run in a child with an alarm, so that a blocking open fails the test instead of
// hanging it.
TEST_F(TranscriptsTest, AFifoNamedLikeATranscriptIsNeverOpened) {
    write("real.jsonl", header("s1") + "\n" + user_line("hi") + "\n");
    const fs::path fifo = sessions_dir(home.path()) / "fifo-s2.jsonl";
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    // The name ends in s2, so the lookups below meet it as a likely match for that id.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Assertions made in a forked child would not reach the parent, so each step has its own exit
    // code. A blocked open is ended by the alarm's signal and comes back as 128 plus its number.
    const int code = kavrel::testing::run_in_child([&] {
        ::alarm(10);
        if (read_session_header(fifo)) return 1;
        if (ids_of(list_sessions_for_cwd(home.path(), std::nullopt, 0)) !=
            std::vector<std::string>{"s1"}) {
            return 2;
        }
        if (find_session_summary(home.path(), "s2")) return 3;
        if (!load_session_history(home.path(), "s2").empty()) return 4;
        if (load_session_history(home.path(), "s1").size() != 1) return 5;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(TranscriptsTest, ListingOfAMissingOrEmptyFolderIsEmpty) {
    EXPECT_TRUE(list_sessions_for_cwd(home.path(), std::nullopt, 0).empty());
    fs::create_directories(sessions_dir(home.path()));
    EXPECT_TRUE(list_sessions_for_cwd(home.path(), std::nullopt, 0).empty());
    // A file in place of the folder.
    fs::remove(sessions_dir(home.path()));
    write_text(sessions_dir(home.path()), header("s") + "\n");
    EXPECT_TRUE(list_sessions_for_cwd(home.path(), std::nullopt, 0).empty());
}

TEST_F(TranscriptsTest, OnlyRegularJsonlFilesAreTranscripts) {
    write("a.jsonl", header("plain") + "\n");
    write("b.JSONL", header("upper") + "\n");
    write("c.json", header("json") + "\n");
    write(".jsonl", header("dotfile") + "\n");
    write("d.jsonl.bak", header("backup") + "\n");
    // The folder's own name has the right ending, yet it is not a regular file, and the listing
    // does not descend to the transcript inside.
    write("folder.jsonl/inner.jsonl", header("nested") + "\n");
    const fs::path dir = sessions_dir(home.path());
    fs::create_symlink(dir / "a.jsonl", dir / "link-to-file.jsonl");
    fs::create_directory_symlink(dir / "folder.jsonl", dir / "link-to-folder.jsonl");
    // The link's target does not exist. Such an entry must be skipped without ending the listing.
    fs::create_symlink(dir / "missing", dir / "dangling.jsonl");
    auto ids = ids_of(list_sessions_for_cwd(home.path(), std::nullopt, 0));
    std::sort(ids.begin(), ids.end());
    // The link to a file reads the same transcript again.
    EXPECT_EQ(ids, (std::vector<std::string>{"plain", "plain"}));
}

TEST_F(TranscriptsTest, ListingFiltersByFolderKey) {
    write("a.jsonl", header("a", "C:\\Work\\Proj") + "\n");
    write("b.jsonl", header("b", "C:\\Work\\Other") + "\n");
    write("c.jsonl", header("c", "c:\\work\\proj") + "\n");
    write("broken.jsonl", "{\n");
    const bool folds = platform::kPathsIgnoreCase;
    // A blank filter means no filter. Keys are compared whole, so C:/Work does not match the
    // projects beneath it. The broken file is missing even from the unfiltered list.
    const struct {
        std::optional<std::string> cwd;
        std::vector<std::string> ids;
    } cases[] = {
        {std::nullopt, {"a", "b", "c"}},
        {"   ", {"a", "b", "c"}},
        {"C:/Work/Proj/", {"a"}},
        {" C:\\Work\\Proj\\\\ ", {"a"}},
        {"c:/work/proj",
         folds ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"c"}},
        {"C:/Work", {}},
    };
    for (const auto& c : cases) {
        auto ids = ids_of(list_sessions_for_cwd(home.path(), c.cwd, 0));
        // The files are written moments apart, so their order by time is not predictable enough to
        // compare.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.cwd.value_or("(none)");
    }
}

TEST_F(TranscriptsTest, ListingIsNewestFirstAndKeepsTheLimit) {
    // The file time decides first: "old" has the latest creation text but still comes last. The
    // three files at 3000 ms fall back to that text in descending order, where "2025-0" sorts
    // below "2025-02" because it is a prefix of it.
    const struct {
        const char* id;
        std::int64_t mtime_ms;
        const char* created;
    } files[] = {
        {"old", 1000, "2025-09"},       {"new", 5000, "2025-01"},
        {"tie-later", 3000, "2025-03"}, {"tie-earlier", 3000, "2025-02"},
        {"tie-prefix", 3000, "2025-0"},
    };
    for (const auto& f : files) {
        set_mtime_ms(
            write(std::string(f.id) + ".jsonl", header(f.id, "C:\\proj", f.created) + "\n"),
            f.mtime_ms);
    }
    const std::vector<std::string> all = {"new", "tie-later", "tie-earlier", "tie-prefix", "old"};
    // A limit of 0 means no limit. Otherwise the cut comes after sorting, so a limit of 3 keeps
    // the newest three.
    EXPECT_EQ(ids_of(list_sessions_for_cwd(home.path(), std::nullopt, 0)), all);
    EXPECT_EQ(ids_of(list_sessions_for_cwd(home.path(), std::nullopt, 3)),
              (std::vector<std::string>{"new", "tie-later", "tie-earlier"}));
    EXPECT_EQ(ids_of(list_sessions_for_cwd(home.path(), std::nullopt, 100)), all);
}

// ---------------------------------------------------------------------------------------------
// Lookup by id

TEST_F(TranscriptsTest, FindTriesNamedFilesFirstAndComparesExactly) {
    write("2025-x-s1.jsonl", header("s1", "C:\\named") + "\n");
    // The header for s2 stands on the second line, where it does not count; this file belongs to
    // s1 alone.
    write("other.jsonl", header("s1", "C:\\other") + "\n" + header("s2"));
    write("z-s2.jsonl", header("not-s2") + "\n");
    write("s3.jsonl", header("s3") + "\n");
    // Two files carry this id. The one whose name ends in it wins over other.jsonl.
    EXPECT_EQ(find_session_summary(home.path(), "s1")->cwd, "C:\\named");
    // A matching name with another id is passed over for the files of other names.
    EXPECT_EQ(find_session_summary(home.path(), "s2"), std::nullopt);
    EXPECT_EQ(find_session_summary(home.path(), "s3")->session_id, "s3");
    // No file name ends in this id, so it is found by reading the headers of the remaining files.
    EXPECT_EQ(find_session_summary(home.path(), "not-s2")->session_id, "not-s2");
    EXPECT_EQ(find_session_summary(home.path(), "S1"), std::nullopt);
    EXPECT_EQ(find_session_summary(home.path(), "missing"), std::nullopt);
    EXPECT_EQ(find_session_summary(home.path() / "nowhere", "s1"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// History

class HistoryTest : public TranscriptsTest {
  protected:
    // Each call replaces the same file, so cases do not add up. The header comes first, which
    // makes the first line of the body number 1 in generated ids such as hist-1.
    std::vector<CommittedMessage> load(const std::string& body) {
        write("x-h.jsonl", header("h") + "\n" + body);
        return load_session_history(home.path(), "h");
    }
};

TEST_F(HistoryTest, UserMessages) {
    auto messages = load(joined({
        R"({"type":"message","id":"u1","message":{"role":"user","content":"hi",)"
        R"("timestamp":42,"steered":true,"steerId":"st"}})",
        R"({"type":"message","message":{"role":"user","timestamp":-3,"content":[)"
        R"({"type":"image","mimeType":"image/jpeg","data":"  QUJDRA==  "},{"type":"image"}]}})",
        R"({"type":"message","message":{"role":"user","timestamp":1.5,"content":[]}})",
        R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"a"},)"
        R"({"type":"text","text":"b"}]}})",
    }));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].id, "u1");
    EXPECT_EQ(messages[0].text, "hi");
    EXPECT_EQ(messages[0].timestamp_ms, 42u);
    EXPECT_TRUE(messages[0].steered);
    EXPECT_EQ(messages[0].steer_id, "st");
    EXPECT_EQ(messages[1].id, "hist-2");
    // Images without text get a placeholder that counts them, so the message is not shown empty.
    EXPECT_EQ(messages[1].text, "[2 attachment(s)]");
    // The line says -3; a negative timestamp is read as 0.
    EXPECT_EQ(messages[1].timestamp_ms, 0u);
    // Blanks around the data are trimmed before the size is worked out: eight characters with two
    // padding signs make 8 / 4 * 3 - 2 = 4 bytes. The image without type or data becomes image/png
    // of size 0.
    ASSERT_EQ(messages[1].attachments.size(), 2u);
    EXPECT_EQ(messages[1].attachments[0],
              (wire::MessageAttachment{"image", "image/jpeg", std::nullopt, 4}));
    EXPECT_EQ(messages[1].attachments[1],
              (wire::MessageAttachment{"image", "image/png", std::nullopt, 0}));
    // The message with neither text nor images (line 3) is dropped.
    EXPECT_EQ(messages[2].id, "hist-4");
    EXPECT_EQ(messages[2].text, "a b");
    EXPECT_FALSE(messages[2].steered);
}

TEST_F(HistoryTest, AssistantMessagesAndToolResults) {
    auto messages = load(joined({
        R"({"type":"message","id":"a1","message":{"role":"assistant","timestamp":10,"content":[)"
        R"({"type":"thinking","thinking":"t1"},{"type":"text","text":"Hel"},)"
        R"({"type":"thinking","thinking":""},{"type":"text","text":"lo"},)"
        R"({"type":"thinking","thinking":"t2"},)"
        R"({"type":"toolCall","id":"c1","name":"bash","arguments":{"cmd":"ls"}},)"
        R"({"type":"toolCall"}]}})",
        R"({"type":"message","id":"a2","message":{"role":"assistant","content":[)"
        R"({"type":"toolCall","id":"c1","name":"read"}]}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","isError":true,)"
        R"("timestamp":20,"details":{"exit_code":-2},"content":[{"type":"text","text":"o"},)"
        R"({"type":"text","text":"ut"}]}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"tool","timestamp":30,)"
        R"("details":{"exit_code":18446744073709551615}}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"nothing"}})",
        R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":""}]}})",
        R"({"type":"message","message":{"role":"system","content":"x"}})",
    }));
    // Tool results are merged into the calls they answer and do not become messages. The assistant
    // line with empty text and the system line are dropped, and the result for the unknown id
    // "nothing" has no effect.
    ASSERT_EQ(messages.size(), 2u);
    const CommittedMessage& a1 = messages[0];
    // Parts of an assistant's text are joined with nothing between them, unlike those of a user
    // message. Thinking parts are joined by a line break, and the empty one is skipped.
    EXPECT_EQ(a1.text, "Hello");
    EXPECT_EQ(a1.thinking, "t1\nt2");
    ASSERT_EQ(a1.tool_calls.size(), 2u);
    const wire::ToolCallRecord& bash = a1.tool_calls[0];
    EXPECT_EQ(bash.tool_call_id, "c1");
    EXPECT_EQ(bash.title, "bash");
    EXPECT_EQ(bash.tool_name, "bash");
    EXPECT_EQ(bash.raw_input, *json::parse(R"({"cmd":"ls"})"));
    EXPECT_EQ(bash.status, "completed");  // the result went to the newer call of that id
    // A call has no time of its own in the file, so it takes its message's timestamp; the finish
    // time comes from the result.
    EXPECT_EQ(bash.started_at_ms, 10u);
    const wire::ToolCallRecord& unnamed = a1.tool_calls[1];
    // The call had neither id nor name and received "tool" for both, which is how the result
    // addressed to "tool" finds it.
    EXPECT_EQ(unnamed.tool_call_id, "tool");
    EXPECT_EQ(unnamed.title, "tool");
    EXPECT_EQ(unnamed.raw_input, std::nullopt);
    EXPECT_EQ(unnamed.status, "completed");
    EXPECT_EQ(unnamed.exit_code, std::nullopt);  // past the signed 64-bit range
    EXPECT_EQ(unnamed.finished_at_ms, 30u);

    const wire::ToolCallRecord& read = messages[1].tool_calls.at(0);
    // This message has no text, but its tool call is enough to keep it.
    EXPECT_TRUE(messages[1].text.empty());
    EXPECT_EQ(read.status, "failed");
    EXPECT_EQ(read.exit_code, -2);
    EXPECT_EQ(read.output, "out");
    EXPECT_EQ(read.finished_at_ms, 20u);
}

TEST_F(HistoryTest, BadLinesAreSkippedAndBadTextEndsTheFile) {
    const struct {
        const char* why;
        std::string body;
        std::vector<std::string> ids;
    } cases[] = {
        {"empty after the header", "", {}},
        {"not JSON, other types, no message object",
         joined({"garbage", user_line("one"), R"({"type":"note"})", R"({"type":"message"})",
                 R"({"type":"message","message":"text"})", user_line("two")}),
         {"hist-2", "hist-6"}},
        {"torn last line", user_line("one") + "\n" + R"({"type":"message","mess)", {"hist-1"}},
        {"last line without a newline",
         user_line("one") + "\n" + user_line("two"),
         {"hist-1", "hist-2"}},
        {"non-UTF-8 ends the reading",
         joined({user_line("one"), user_line("t\xE9"), user_line("three")}),
         {"hist-1"}},
        {"CRLF lines", joined({user_line("one"), user_line("two")}, "\r\n"), {"hist-1", "hist-2"}},
        {"a huge line",
         joined({user_line(std::string(3 << 20, 'y')), user_line("two")}),
         {"hist-1", "hist-2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const CommittedMessage& m : load(c.body)) ids.push_back(m.id);
        EXPECT_EQ(ids, c.ids) << c.why;
    }
}

TEST_F(TranscriptsTest, HistoryTakesTheFirstTranscriptOfTheId) {
    write("a.jsonl", header("other") + "\n" + user_line("no") + "\n");
    // The file name does not contain the id, and the blanks around the id in the header are
    // trimmed before it is compared.
    write("b.jsonl", header(" s1 ") + "\n" + user_line("yes") + "\n");
    auto messages = load_session_history(home.path(), "s1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "yes");
    // An unknown id and a missing home both give an empty history, so a caller cannot tell them
    // from a transcript without messages.
    EXPECT_TRUE(load_session_history(home.path(), "missing").empty());
    EXPECT_TRUE(load_session_history(home.path() / "nowhere", "s1").empty());
}

}  // namespace
}  // namespace kavrel::home
