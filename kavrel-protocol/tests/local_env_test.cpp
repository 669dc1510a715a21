/*
 * Checks how local.env files are parsed, read and rewritten. The parse tests feed single lines and
 * names to the pure helpers. The read and change tests prepare a local.env in a temporary home,
 * call the function under test, and compare the returned result and the exact bytes left on disk.
 * Failure tests also check that a refused or failed change leaves the old content in place. The
 * last two tests run many changes at once, from threads and then from processes, and count the
 * keys that survive.
 */
#include "home/local_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "home/atomic_write.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "temporary_file_modes.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::entry_names;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::ScopedUmask;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using std::nullopt;
using std::optional;
using std::string;

// Pins the rule for one line: trim, drop one leading "export ", trim again, then split at the
// first equals sign. "A=b=c" therefore gives key A and value "b=c". The trim also takes Unicode
// blanks such as U+00A0 and U+3000. Quotes stay in the value at this stage, and neither a "#"
// inside a value nor an odd key such as "Export A" makes the line invalid.
TEST(LocalEnvParse, Lines) {
    struct Case {
        string line;
        optional<string> key;    // parse_env_line
        optional<string> value;  // parse_env_entry's value, when it gives one
    };
    const Case cases[] = {
        {"export GREETING = 'hello world'", "GREETING", "'hello world'"},
        {"  A=1  ", "A", "1"},
        {"A = spaced value ", "A", "spaced value"},
        {"A=", "A", ""},
        {"A=  ", "A", ""},
        {"A=b=c", "A", "b=c"},
        {"# A=1", nullopt, nullopt},
        {"   # A=1", nullopt, nullopt},
        {"", nullopt, nullopt},
        {"   ", nullopt, nullopt},
        {"no equals here", nullopt, nullopt},
        {"=value", nullopt, nullopt},
        {"  = value", nullopt, nullopt},
        {"export\tA=1", "export\tA", "1"},  // only "export " with one blank is a prefix
        {"Export A=1", "Export A", "1"},
        {"export  A=1", "A", "1"},  // trimmed again after the prefix
        {"export =1", nullopt, nullopt},
        {"export=1", "export", "1"},
        {"A=#not a comment", "A", "#not a comment"},
        {"\u00a0KEY\u3000=\u2003v\u00a0", "KEY", "v"},
        {"A=1\r", "A", "1"},
    };
    for (const auto& c : cases) {
        const auto key = parse_env_line(c.line);
        // The parsed key is turned into a string so that both sides are the same optional type; a
        // line without a key compares as nullopt.
        EXPECT_EQ(key ? optional<string>(string(*key)) : nullopt, c.key) << c.line;
        const auto entry = parse_env_entry(c.line);
        // This has to be an ASSERT: the lines below dereference the table's key and value, which
        // are empty for lines that give no entry.
        ASSERT_EQ(entry.has_value(), c.key.has_value()) << c.line;
        if (entry) {
            EXPECT_EQ(entry->key, *c.key) << c.line;
            EXPECT_EQ(entry->value, *c.value) << c.line;
        }
    }
}

// Quotes go only when the first and last characters are the same quote and are two separate
// characters. A lone ' is thus kept, while '' becomes empty. Inner quotes do not matter: "a"b"
// loses its outer pair and keeps the middle one. Blanks inside the quotes survive, since nothing
// is trimmed afterwards.
TEST(LocalEnvParse, StripMatchingQuotes) {
    const std::pair<string, string> cases[] = {
        {"'hello world'", "hello world"},
        {"\"x\"", "x"},
        {"\"\"", ""},
        {"''", ""},
        {"'", "'"},
        {"\"", "\""},
        {"'x\"", "'x\""},
        {"\"a\"b\"", "a\"b"},
        {"' spaced '", " spaced "},
        {"''x''", "'x'"},  // one pair only
        {"`x`", "`x`"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_matching_quotes(in), out) << in;
}

// A name is an ASCII letter or underscore followed by ASCII letters, digits or underscores. The
// 300-character case shows that no length limit applies up to there. The parser above accepts keys
// that fail this check, so it is a separate step.
TEST(LocalEnvParse, Names) {
    const std::pair<string, bool> cases[] = {
        {"_A1", true},
        {"A", true},
        {"a_b_C9", true},
        {"_", true},
        {"1A", false},
        {"A-B", false},
        {"", false},
        {"\u00c9", false},
        {"A B", false},
        {"A=", false},
        {string(300, 'X'), true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_valid_env_name(name), ok) << name;
}

// Reading combines the line rule with quote stripping, and the order matters for empty values:
// "A=" gives no entry, but K="" does, with an empty string, because its value was not empty before
// the quotes came off. One invalid byte anywhere empties the whole result, so the good line A=1 is
// lost along with the bad one. Lookup by key is exact, with no trimming and no case folding.
TEST(LocalEnvRead, EntriesAndContains) {
    struct Case {
        const char* name;
        optional<string> file;  // nullopt: no local.env
        std::map<string, string> entries;
        std::vector<std::pair<string, bool>> contains;
    };
    const Case cases[] = {
        {"missing", nullopt, {}, {{"A", false}}},
        {"export and quotes",
         "export GREETING = 'hello world'\n",
         {{"GREETING", "hello world"}},
         {{"GREETING", true}, {"greeting", false}, {" GREETING", false}}},
        {"last line wins", "A=1\nB=x\nA=2\n", {{"A", "2"}, {"B", "x"}}, {{"A", true}}},
        {"empty value is no entry", "A=\nB=  \n", {}, {{"A", false}, {"B", false}}},
        {"two quotes are an empty entry", "K=\"\"\n", {{"K", ""}}, {{"K", true}}},
        {"crlf and no final newline", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}, {{"B", true}}},
        {"comments and junk skipped", "# c\n\nnot a line\n=x\nZ=z\n", {{"Z", "z"}}, {}},
        {"odd quotes kept", "A='\nB='x\"\n", {{"A", "'"}, {"B", "'x\""}}, {}},
        {"sorted by bytes", "b=1\nB=2\n_=3\n", {{"B", "2"}, {"_", "3"}, {"b", "1"}}, {}},
        {"invalid UTF-8 reads as empty", string("A=1\nB=\xff\n"), {}, {{"A", false}}},
    };
    // A new home for each case keeps a file from an earlier row from showing up in a later one,
    // above all in the "missing" case, which relies on there being no file.
    for (const auto& c : cases) {
        TempDir home;
        if (c.file) write_text(home / "local.env", *c.file);
        EXPECT_EQ(read_local_env(home.path()), c.entries) << c.name;
        for (const auto& [key, expected] : c.contains) {
            EXPECT_EQ(local_env_contains(home.path(), key), expected) << c.name << " " << key;
        }
    }
}

TEST(LocalEnvRead, UnreadableFileReadsAsEmpty) {
    TempDir home;
    // A directory in the file's place makes the read fail whatever user runs the test. Readers
    // report this as empty, the same as a missing file, and give no error.
    fs::create_directory(home / "local.env");
    EXPECT_TRUE(read_local_env(home.path()).empty());
    EXPECT_FALSE(local_env_contains(home.path(), "A"));
}

// The first line that holds the key is replaced where it stands, later ones are dropped, and a key
// not found is appended. Setting A to 9 in "A=1, B=2, A=3" therefore leaves "A=9, B=2". Comments,
// blank lines and junk are kept, a missing final line feed is added before appending, and CRLF
// endings become LF. The key is trimmed but the value is written untouched, blanks and quotes
// included.
TEST(LocalEnvChange, SetRewritesTheFile) {
    struct Case {
        const char* name;
        optional<string> before;
        string key, value;
        string after;
    };
    const Case cases[] = {
        {"new file", nullopt, "A", "1", "A=1\n"},
        {"append keeps everything else", "# top\n\nnot a line\nB=2", "A", "1",
         "# top\n\nnot a line\nB=2\nA=1\n"},
        {"first line replaced in place, later dropped", "A=1\nB=2\nA=3\n", "A", "9", "A=9\nB=2\n"},
        {"export line replaced without the prefix", "x=1\nexport A = 'old'\n", "A", "new",
         "x=1\nA=new\n"},
        {"empty-valued line counts as the key's", "A=\nB=2\n", "A", "1", "A=1\nB=2\n"},
        {"crlf becomes lf", "B=2\r\n# c\r\n", "A", "1", "B=2\n# c\nA=1\n"},
        {"name is trimmed", "A=0\n", "  A\t", "1", "A=1\n"},
        {"value written as given", nullopt, "A", " 'quoted' ", "A= 'quoted' \n"},
        {"key match is case-sensitive", "a=1\n", "A", "2", "a=1\nA=2\n"},
        {"empty file", "", "A", "1", "A=1\n"},
        {"commented key untouched", "#A=1\n", "A", "2", "#A=1\nA=2\n"},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.before) write_text(home / "local.env", *c.before);
        auto r = set_local_env_value(home.path(), c.key, c.value);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // On success the result is the path of the file that was written.
        EXPECT_EQ(*r, home / "local.env") << c.name;
        EXPECT_EQ(read_text(home / "local.env"), c.after) << c.name;
    }
}

// Since set writes the value as given and the reader strips one pair of matching quotes, a quoted
// value comes back without them. A lone quote, a "#" and a backslash followed by n come back
// unchanged: the reader knows neither trailing comments nor escapes.
TEST(LocalEnvChange, SetValueRoundTripsThroughTheReader) {
    const std::pair<string, string> cases[] = {
        {"'hello world'", "hello world"}, {"\"x\"", "x"}, {"'", "'"}, {"a#b\\n", "a#b\\n"},
        {"\u00e9\u4e2d", "\u00e9\u4e2d"},
    };
    for (const auto& [value, read_back] : cases) {
        TempDir home;
        ASSERT_TRUE(set_local_env_value(home.path(), "K", value));
        EXPECT_EQ(read_local_env(home.path()).at("K"), read_back) << value;
    }
}

// Removal takes out every line of the key, including empty-valued and exported ones, and returns
// whether there was one. A real removal rewrites the rest with LF endings; when the key is absent
// the file is not touched, so its CRLF stays. If only blank lines would remain, the file is left
// with zero bytes but is not deleted.
TEST(LocalEnvChange, RemoveRewritesTheFile) {
    struct Case {
        const char* name;
        optional<string> before;
        string key;
        bool removed;
        optional<string> after;  // nullopt: no file
    };
    const Case cases[] = {
        {"only entry leaves zero bytes", "A=1\n", "A", true, ""},
        {"every line of the key", "A=1\n# c\n\nA=\nexport A=3\nB=2\r\n", "A", true, "# c\n\nB=2\n"},
        {"missing key writes nothing", "B=2\r\n", "A", false, "B=2\r\n"},
        {"missing file", nullopt, "A", false, nullopt},
        {"name trimmed", "A=1\nB=2\n", " A ", true, "B=2\n"},
        {"only blank lines left gives zero bytes", "\nA=1\n", "A", true, ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.before) write_text(home / "local.env", *c.before);
        auto r = remove_local_env_value(home.path(), c.key);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.removed) << c.name;
        // Existence is checked as well as content, because removing from a home without local.env
        // must not create one.
        EXPECT_EQ(fs::exists(home / "local.env"), c.after.has_value()) << c.name;
        if (c.after) {
            EXPECT_EQ(read_text(home / "local.env"), *c.after) << c.name;
        }
    }
}

// Names are trimmed before they are checked, so " 1A " is reported as '1A' and two blanks as an
// empty name. The value is not trimmed, which is why a leading tab is refused. U+0085 takes two
// bytes in UTF-8 and still counts as a control character, whereas a stray 0xff gets the separate
// UTF-8 message. The NUL case passes an explicit length of 3, as a plain literal would end at the
// NUL and test only "x".
TEST(LocalEnvChange, RefusedRequestsWriteNothing) {
    const string before = "A=1\n";
    struct Case {
        const char* name;
        // True calls set; false calls remove, which uses no value.
        bool set;
        string key, value;
        string error;
    };
    const Case cases[] = {
        {"bad name", true, " 1A ", "v", "invalid environment variable name '1A'"},
        {"dash", true, "A-B", "v", "invalid environment variable name 'A-B'"},
        {"empty name", true, "  ", "v", "invalid environment variable name ''"},
        {"non-ASCII name", false, "\u00c9", "", "invalid environment variable name '\u00c9'"},
        {"newline", true, "A", "x\ny",
         "secret value must not contain newlines or control characters"},
        {"carriage return", true, "A", "x\r",
         "secret value must not contain newlines or control characters"},
        {"tab", true, "A", "\tx", "secret value must not contain newlines or control characters"},
        {"delete", true, "A", "x\x7f",
         "secret value must not contain newlines or control characters"},
        {"C1 control", true, "A", "x\u0085",
         "secret value must not contain newlines or control characters"},
        {"NUL", true, "A", string("x\0y", 3),
         "secret value must not contain newlines or control characters"},
        {"not UTF-8", true, "A", "x\xff", "secret value must be valid UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir home;
        write_text(home / "local.env", before);
        string error;
        if (c.set) {
            auto r = set_local_env_value(home.path(), c.key, c.value);
            ASSERT_FALSE(r) << c.name;
            error = r.error();
        } else {
            auto r = remove_local_env_value(home.path(), c.key);
            ASSERT_FALSE(r) << c.name;
            error = r.error();
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(read_text(home / "local.env"), before) << c.name;
    }
}

TEST(LocalEnvChange, UnreadableFileIsRefusedNotOverwritten) {
    // Running as root, a mode of 000 would not stop the read; a folder in the file's place and
    // bytes that are not UTF-8 both make reading fail.
    {
        // Writing a file below local.env makes local.env itself a directory. Set must report the
        // read error and leave the inner file alone. Remove does not fail here: it answers false,
        // as if the key were absent.
        TempDir home;
        write_text(home / "local.env" / "precious", "data");
        auto r = set_local_env_value(home.path(), "A", "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "read " + (home / "local.env").string() + ": Is a directory");
        EXPECT_EQ(read_text(home / "local.env" / "precious"), "data");
        auto removed = remove_local_env_value(home.path(), "A");
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed);
    }
    {
        TempDir home;
        // Set refuses to rewrite what it could not decode, since starting from an empty reading
        // would drop the existing lines. Remove answers false even though the key stands on a
        // valid line, because the file as a whole does not decode.
        const string bytes = "OPENAI_API_KEY=sk-1\nB=\xff\xfe\n";
        write_text(home / "local.env", bytes);
        auto r = set_local_env_value(home.path(), "A", "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "read " + (home / "local.env").string() + ": stream did not contain valid UTF-8");
        EXPECT_EQ(read_text(home / "local.env"), bytes);
        auto removed = remove_local_env_value(home.path(), "OPENAI_API_KEY");
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed);
        EXPECT_EQ(read_text(home / "local.env"), bytes);
    }
}

TEST(LocalEnvChange, FailedWriteKeepsTheOldFileAndNamesIt) {
    TempDir home;
    // The comment line brings the file to 4 + 8000 + 1 = 8005 bytes, so adding "B=2" and its line
    // feed needs 8009, well over the 4096-byte limit set below.
    const string before = "A=1\n" + string(8000, '#') + "\n";
    write_text(home / "local.env", before);
    // A file-size limit below the new content makes the write fail, as a full disk would.
    const fs::path path = home / "local.env";
    // The signal setting and the size limit apply to a whole process, so they are made in a child
    // and the test process keeps its own. SIGXFSZ has to be ignored, as its default action would
    // kill the child before the write could return an error. The exit codes tell the steps apart:
    // 10 for the limit, 11 for a set that wrongly succeeded, 12 for the wrong message.
    const int code = kavrel::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        auto r = set_local_env_value(home.path(), "B", "2");
        if (r) return 11;
        // The message must name local.env itself, the path the user knows, and not a temporary
        // file used on the way.
        return r.error() == "write " + path.string() + ": File too large" ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_text(path), before);
    // Nothing half-written may stay behind in the home; besides local.env, only the lock file is
    // allowed.
    for (const auto& name : entry_names(home.path())) {
        EXPECT_TRUE(name == "local.env" || name == ".local.env.lock") << name;
    }
}

TEST(LocalEnvChange, CreatesTheHomeAndKeepsTheFilePrivate) {
    // With a umask of 0 the system masks no permission bits, so the modes checked below are the
    // ones the code asked for.
    ScopedUmask umask(0);
    TempDir dir;
    // Neither "new" nor "home" exists yet, so the first set has to create both levels.
    const fs::path home = dir / "new" / "home";
    ASSERT_TRUE(set_local_env_value(home, "A", "1"));
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(home / "local.env"), 0600u);
    ::chmod((home / "local.env").c_str(), 0644);
    // The file was just opened up to 0644; a set must bring it back to 0600, and the removal below
    // must do the same.
    ASSERT_TRUE(set_local_env_value(home, "B", "2"));
    EXPECT_EQ(mode_of(home / "local.env"), 0600u);
    ::chmod((home / "local.env").c_str(), 0644);
    ASSERT_TRUE(remove_local_env_value(home, "A"));
    EXPECT_EQ(mode_of(home / "local.env"), 0600u);
    EXPECT_EQ(read_text(home / "local.env"), "B=2\n");
    for (const auto& name : entry_names(home)) {
        EXPECT_TRUE(name == "local.env" || name == ".local.env.lock") << name;
    }

    // This home lies below local.env, which is a regular file, so creating the directory has to
    // fail. Searching backwards from position 0 makes rfind a test for the start of the message,
    // leaving the system's wording open.
    auto blocked = set_local_env_value(dir / "new" / "home" / "local.env" / "x", "A", "1");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("create home dir: ", 0), 0u) << blocked.error();
}

TEST(LocalEnvChange, TemporaryFileIsPrivateFromItsCreation) {
    ScopedUmask umask(0);
    TempDir home;
    // Has to exist before the set below, so that it is there when the temporary file appears. The
    // single expected entry means one temporary file, already 0600 when first seen, so the secret
    // is at no point in a file with wider permissions.
    kavrel::testing::TemporaryFileModes seen;
    auto r = set_local_env_value(home.path(), "OPENAI_API_KEY", "sk-secret");
    ASSERT_TRUE(r);
    EXPECT_EQ(seen.modes(), std::vector<unsigned>{0600u});
}

TEST(LocalEnvChange, SetWritesThroughALinkedFile) {
    TempDir dir;
    write_text(dir / "dotfiles" / "kavrel.env", "A=1\n");
    fs::create_directories(dir / "home");
    fs::create_symlink(dir / "dotfiles" / "kavrel.env", dir / "home" / "local.env");
    ASSERT_TRUE(set_local_env_value(dir / "home", "B", "2"));
    // symlink_status looks at the link itself, where status would follow it. Replacing local.env
    // by a plain rename would turn the link into a regular file and leave the target without B.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "home" / "local.env")));
    EXPECT_EQ(read_text(dir / "dotfiles" / "kavrel.env"), "A=1\nB=2\n");
}

// Each set reads the whole file, changes it and writes it back, so two that overlap without
// exclusion would lose one of the keys. Round 0 appends 16 keys; the later rounds replace them in
// place, so the count stays 16. The leading comment must survive all 80 changes.
TEST(LocalEnvConcurrency, SixteenThreadsSettingDifferentKeysAllSurvive) {
    TempDir home;
    write_text(home / "local.env", "# keep me\n");
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 16; ++t) {
            // The index t is captured by value because the loop goes on changing it while the
            // threads run; the rest is shared and outlives them, thanks to the joins below.
            threads.emplace_back([&, t] {
                const string key = "KEY_" + std::to_string(t);
                if (!set_local_env_value(home.path(), key, "v" + std::to_string(round))) ++failures;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        const auto entries = read_local_env(home.path());
        EXPECT_EQ(entries.size(), 16u) << "round " << round;
        for (int t = 0; t < 16; ++t) {
            EXPECT_EQ(entries.count("KEY_" + std::to_string(t)), 1u) << t;
        }
    }
    EXPECT_EQ(read_text(home / "local.env").rfind("# keep me\n", 0), 0u);
}

// The same check across processes, where a lock held only in one process's memory would not help.
// Six children set ten keys each, named like P3_7, which gives 6 * 10 = 60 entries. Child 0 also
// removes DOOMED while others may still be writing; a lost update would either bring it back or
// drop a key.
TEST(LocalEnvConcurrency, ProcessesSettingAndRemovingDoNotLoseChanges) {
    TempDir home;
    ASSERT_TRUE(set_local_env_value(home.path(), "DOOMED", "x"));
    std::vector<pid_t> children;
    for (int p = 0; p < 6; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < 10; ++i) {
                const string key = "P" + std::to_string(p) + "_" + std::to_string(i);
                failed += set_local_env_value(home.path(), key, "1") ? 0 : 1;
            }
            if (p == 0) failed += remove_local_env_value(home.path(), "DOOMED") ? 0 : 1;
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status, so a normal exit is checked before the
        // code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto entries = read_local_env(home.path());
    EXPECT_EQ(entries.size(), 60u);
    EXPECT_EQ(entries.count("DOOMED"), 0u);
}

}  // namespace
}  // namespace kavrel::home
