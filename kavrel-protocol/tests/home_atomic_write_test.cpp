/*
 * Runs the atomic file writers and the clean-up of their leftover temporary files against a real
 * file system, with each case in its own TempDir. A Writer value goes through write_with, so one
 * test body can cover several ways of writing, and name_of labels the failures. The ObservedWrites
 * fixture installs a callback that records temporary files in the shared g_seen, which a test
 * clears before a write and reads after it. Other tests make the write or the final move fail, or
 * race writers against a reader, then list the folder for leftovers. The last tests backdate files
 * and check which of them remove_stale_temporary_files deletes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "home/atomic_write.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::entry_names;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::run_in_child;
using kavrel::testing::ScopedUmask;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using platform::FileAccess;

// Two functions called in three ways: atomic uses the default access, atomic_owner_only passes
// FileAccess::owner_only, and atomically takes no access argument yet is expected to give 0600. A
// new value needs a case in both switches below and an entry in kAllWriters, or the loops over
// that array pass it by.
enum class Writer { atomic, atomic_owner_only, atomically };

const char* name_of(Writer w) {
    switch (w) {
        case Writer::atomic:
            return "write_file_atomic";
        case Writer::atomic_owner_only:
            return "write_file_atomic(owner_only)";
        case Writer::atomically:
            return "write_file_atomically";
    }
    return "";
}

// Hands back the writer's own Result unchanged, so a test can check success as well as the error
// text.
Result<void> write_with(Writer w, const fs::path& target, std::string_view bytes) {
    switch (w) {
        case Writer::atomic:
            return write_file_atomic(target, bytes);
        case Writer::atomic_owner_only:
            return write_file_atomic(target, bytes, FileAccess::owner_only);
        case Writer::atomically:
            return write_file_atomically(target, bytes);
    }
    // A value without a case comes back as a failure, so a test that expects its write to succeed
    // stops there.
    return fail("unknown writer");
}

constexpr Writer kAllWriters[] = {Writer::atomic, Writer::atomic_owner_only, Writer::atomically};

// What the observer saw of each temporary file at the moment it was created.
struct Seen {
    fs::path path;
    unsigned mode;
    // Zero is what the tests expect; 99999 marks a size that could not be read.
    std::uintmax_t size;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

// Called while the write is under way. Mode and size have to be read here, because after a
// successful write the temporary name is gone. The error_code overload keeps a failed size query
// from throwing through the writer.
void record_temporary(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    std::lock_guard lock(g_seen_mutex);
    g_seen.push_back({p, kavrel::testing::mode_of(p), ec ? 99999 : size});
}

// The leading :: is needed: inside kavrel a plain testing finds the project's own namespace before
// GoogleTest's. TearDown removes the observer so that later tests outside this fixture do not add
// to g_seen.
class ObservedWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen.clear();
        testing::set_temporary_file_observer(&record_temporary);
    }
    void TearDown() override { testing::set_temporary_file_observer(nullptr); }
};

TEST_F(ObservedWrites, TemporaryFileNameModeAndPlaceAtCreation) {
    // Part of the name pattern for write_file_atomically, which runs in this same process and puts
    // its process id in the temporary name.
    const std::string pid = std::to_string(::getpid());
    struct Case {
        Writer writer;
        // With the default access the umask decides the mode: 0022 gives 0644 and 0077 gives 0600.
        // The owner-only rows use 0000, which masks nothing, so their 0600 can only come from the
        // writer.
        mode_t umask;
        unsigned temporary_mode;
        unsigned final_mode;
        std::string name_pattern;
    };
    const Case cases[] = {
        {Writer::atomic, 0022, 0644, 0644, R"(\.kavrel-tmp-[A-Za-z0-9]{6})"},
        {Writer::atomic, 0077, 0600, 0600, R"(\.kavrel-tmp-[A-Za-z0-9]{6})"},
        {Writer::atomic_owner_only, 0000, 0600, 0600, R"(\.kavrel-tmp-[A-Za-z0-9]{6})"},
        {Writer::atomically, 0000, 0600, 0600,
         R"(\.daemon\.token\.tmp-)" + pid +
             R"(-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"},
    };
    for (const auto& c : cases) {
        ScopedUmask umask(c.umask);
        TempDir dir;
        // SetUp runs once per test, not once per case; without this the second case would find two
        // entries and fail the size check.
        g_seen.clear();
        // The daemon folder does not exist yet, so the writer has to create it before its
        // temporary file.
        const fs::path target = dir / "daemon" / "daemon.token";
        ASSERT_TRUE(write_with(c.writer, target, "secret\n")) << name_of(c.writer);
        ASSERT_EQ(g_seen.size(), 1u);
        // The temporary file must sit beside the target, since a rename cannot cross file systems.
        EXPECT_EQ(g_seen[0].path.parent_path(), target.parent_path());
        EXPECT_TRUE(
            std::regex_match(g_seen[0].path.filename().string(), std::regex(c.name_pattern)))
            << g_seen[0].path;
        // The start-up's clean-up knows the name for one of its own.
        EXPECT_TRUE(is_temporary_file_name(g_seen[0].path.filename().string())) << g_seen[0].path;
        // Checking the final mode alone would miss a moment in which others could open the
        // temporary file.
        EXPECT_EQ(g_seen[0].mode, c.temporary_mode) << name_of(c.writer);
        EXPECT_EQ(g_seen[0].size, 0u) << "bytes written before the mode was set";
        EXPECT_EQ(mode_of(target), c.final_mode) << name_of(c.writer);
        EXPECT_EQ(read_text(target), "secret\n");
        EXPECT_EQ(entry_names(target.parent_path()), std::vector<std::string>{"daemon.token"});
    }
}

// The old file's 0644 must not carry over to its replacement. The umask of 0 rules out the process
// mask as the reason for the 0600.
TEST_F(ObservedWrites, OwnerOnlyReplacementNarrowsAnOpenFile) {
    ScopedUmask umask(0);
    TempDir dir;
    for (Writer w : {Writer::atomic_owner_only, Writer::atomically}) {
        write_text(dir / "f", "old");
        ::chmod((dir / "f").c_str(), 0644);
        ASSERT_TRUE(write_with(w, dir / "f", "new"));
        EXPECT_EQ(mode_of(dir / "f"), 0600u) << name_of(w);
    }
}

// write_file_atomic writes through a link whose file exists, but replaces a dangling link with a
// plain file. write_file_atomically replaces the link in both cases and leaves the file behind it
// alone.
TEST(AtomicWrite, LinksAtTheTarget) {
    struct Case {
        Writer writer;
        bool dangling;
        bool expect_link_kept;  // else the link is replaced by a plain file
    };
    const Case cases[] = {
        {Writer::atomic, false, true},
        {Writer::atomic, true, false},
        {Writer::atomically, false, false},
        {Writer::atomically, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path elsewhere = dir / "dotfiles" / "agent.toml";
        // For a dangling case neither the file nor its dotfiles folder is made, so the link points
        // at nothing.
        if (!c.dangling) write_text(elsewhere, "old");
        fs::create_directories(dir / "home");
        const fs::path link = dir / "home" / "agent.toml";
        fs::create_symlink(elsewhere, link);

        ASSERT_TRUE(write_with(c.writer, link, "new")) << name_of(c.writer);
        const std::string label = std::string(name_of(c.writer)) + (c.dangling ? " dangling" : "");
        // symlink_status looks at the link itself; fs::status would follow it and never report a
        // symlink.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), c.expect_link_kept) << label;
        EXPECT_EQ(read_text(link), "new") << label;
        if (c.expect_link_kept) {
            EXPECT_EQ(read_text(elsewhere), "new") << label;
            // The link was followed, so leftovers are looked for beside the real file as well as
            // beside the link.
            EXPECT_EQ(entry_names(dir / "dotfiles"), std::vector<std::string>{"agent.toml"});
        } else if (!c.dangling) {
            EXPECT_EQ(read_text(elsewhere), "old") << label;
        }
        if (c.dangling) {
            // The new content must land at the link's own path, not create the file the link
            // names.
            EXPECT_FALSE(fs::exists(elsewhere)) << label;
        }
        EXPECT_EQ(entry_names(dir / "home"), std::vector<std::string>{"agent.toml"}) << label;
    }
}

// two leads to one, which leads to real. Both links must survive, so stopping after the first hop
// and replacing one would fail here.
TEST(AtomicWrite, LinkChainIsFollowedToTheLastFile) {
    TempDir dir;
    write_text(dir / "real", "old");
    fs::create_symlink(dir / "real", dir / "one");
    fs::create_symlink(dir / "one", dir / "two");
    ASSERT_TRUE(write_file_atomic(dir / "two", "new"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "two")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "one")));
    EXPECT_EQ(read_text(dir / "real"), "new");
}

TEST(AtomicWrite, MissingParentsAreCreatedAndContentIsExact) {
    // The explicit length 4 keeps the bytes after the leading NUL, which would otherwise end the
    // string at once. The others are an empty file and 3 << 20 = 3,145,728 bytes.
    const std::string payloads[] = {"", std::string("\0\r\n\xff", 4), std::string(3 << 20, 'q')};
    for (Writer w : kAllWriters) {
        for (const auto& payload : payloads) {
            TempDir dir;
            const fs::path target = dir / "a" / "b" / "c" / "file";
            ASSERT_TRUE(write_with(w, target, payload)) << name_of(w);
            EXPECT_EQ(read_text(target), payload) << name_of(w);
        }
    }
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
    // A folder cannot be replaced by a file, so the final move fails.
    for (Writer w : kAllWriters) {
        TempDir dir;
        const fs::path target = dir / "agent.toml";
        // Writing inside target makes target itself a folder, and one that is not empty.
        write_text(target / "inside", "kept");
        auto r = write_with(w, target, "new");
        ASSERT_FALSE(r) << name_of(w);
        EXPECT_FALSE(r.error().empty());
        EXPECT_TRUE(fs::is_directory(target)) << name_of(w);
        EXPECT_EQ(read_text(target / "inside"), "kept");
        EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"agent.toml"}) << name_of(w);
    }
}

TEST(AtomicWrite, FailedWriteLeavesOldContentAndNoTemporaryFile) {
    // A file-size limit makes the write itself fail part way, as a full disk would.
    for (Writer w : kAllWriters) {
        TempDir dir;
        const fs::path target = dir / "daemon.json";
        write_text(target, "old content");
        // The limit and the ignored signal stay in a child process, so the rest of the test run is
        // unaffected. SIGXFSZ would by default kill the process; once ignored, the write past the
        // limit returns an error that the writer can handle.
        const int code = run_in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // 4096 bytes fit and the payload has 1 << 20 = 1,048,576, so the failure comes after
            // some data may already be in the temporary file.
            struct rlimit limit = {4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
            auto r = write_with(w, target, std::string(1 << 20, 'n'));
            // 0 means the write failed as wanted, 11 that it wrongly succeeded, and 10 above that
            // the limit could not be set.
            return r ? 11 : 0;
        });
        EXPECT_EQ(code, 0) << name_of(w);
        EXPECT_EQ(read_text(target), "old content") << name_of(w);
        EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"daemon.json"}) << name_of(w);
    }
}

TEST(AtomicWrite, UncreatableParentFails) {
    for (Writer w : kAllWriters) {
        TempDir dir;
        write_text(dir / "blocker", "a file where a folder should be");
        // blocker is a plain file, so no folder can be made beneath it, and the attempt must not
        // replace it.
        EXPECT_FALSE(write_with(w, dir / "blocker" / "sub" / "f", "x")) << name_of(w);
        EXPECT_EQ(read_text(dir / "blocker"), "a file where a folder should be");
    }
}

TEST(AtomicWrite, DestinationWithoutParent) {
    // std::filesystem gives "/" as the parent of "/", so the root needs its own handling to end in
    // the same error as the empty path.
    for (const char* path : {"/", ""}) {
        auto r = write_file_atomically(path, "x");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "destination has no parent") << path;
    }
}

// Every read sees one writer's payload whole; at the end one payload is left and no
// temporary file.
void expect_whole_payloads(const fs::path& target, const std::vector<std::string>& payloads,
                           std::atomic<bool>& done) {
    int reads = 0;
    // The reads == 0 part guarantees at least one check even if the writers finish before this
    // thread gets going.
    while (!done.load() || reads == 0) {
        const std::string seen = read_text(target);
        ++reads;
        // A mixture, a shortened file or an empty one equals none of the payloads. The first
        // mismatch ends the loop, so one fault does not flood the log.
        if (std::find(payloads.begin(), payloads.end(), seen) == payloads.end()) {
            ADD_FAILURE() << "torn read of " << seen.size() << " bytes";
            return;
        }
    }
}

// Each payload is 65,536 copies of one letter, 'A' for index 0, 'B' for index 1 and so on, so a
// blend of two writers can match neither.
std::vector<std::string> distinct_payloads(int n) {
    std::vector<std::string> payloads;
    for (int i = 0; i < n; ++i) {
        payloads.push_back(std::string(std::size_t{64} << 10, static_cast<char>('A' + i)));
    }
    return payloads;
}

TEST(AtomicWrite, ConcurrentThreadsLeaveOneWholePayload) {
    for (Writer w : kAllWriters) {
        TempDir dir;
        const fs::path target = dir / "workspaces.json";
        const auto payloads = distinct_payloads(8);
        // The target must hold a whole payload before the reader starts, or its first read could
        // find no file and count as torn.
        ASSERT_TRUE(write_with(w, target, payloads[0]));
        std::atomic<bool> done{false};
        std::thread reader([&] { expect_whole_payloads(target, payloads, done); });
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it; the locals captured by reference
            // outlive the threads, which are joined below.
            writers.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    if (!write_with(w, target, payloads[t])) ++failures;
                }
            });
        }
        for (auto& t : writers) t.join();
        // Set only after the writers have joined, so the reader keeps checking through all 8 × 40
        // = 320 writes.
        done = true;
        reader.join();
        EXPECT_EQ(failures.load(), 0) << name_of(w);
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), read_text(target)), payloads.end());
        EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"workspaces.json"});
    }
}

// Same race across processes, where a lock or counter held in one process's memory cannot keep the
// writers apart.
TEST(AtomicWrite, ConcurrentProcessesLeaveOneWholePayload) {
    for (Writer w : kAllWriters) {
        TempDir dir;
        const fs::path target = dir / "mcp.json";
        const auto payloads = distinct_payloads(6);
        ASSERT_TRUE(write_with(w, target, payloads[0]));
        std::vector<pid_t> children;
        for (int p = 0; p < 6; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The child reports through its exit status and leaves by _exit, which skips
                // destructors and exit handlers, so it does not clean up the TempDir that the
                // parent still uses.
                int failed = 0;
                for (int i = 0; i < 40; ++i) failed += write_with(w, target, payloads[p]) ? 0 : 1;
                ::_exit(failed == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        std::atomic<bool> done{false};
        // Started after the forks: a child gets only the calling thread, and could inherit a lock
        // that a running reader held at that moment.
        std::thread reader([&] { expect_whole_payloads(target, payloads, done); });
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name_of(w);
        }
        done = true;
        reader.join();
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), read_text(target)), payloads.end());
        EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"mcp.json"});
    }
}

// A file goes only if its name fits a writer's pattern, it is a regular file, it is old enough and
// it lies in a folder that gets cleaned. Most of the kept rows break just one of these, so a
// failure points to the rule that slipped.
TEST(StaleTemporaryFiles, OnlyOldRegularFilesWithAWritersNameGo) {
    const std::string uuid = "0190f3a2-7b1c-7d4e-8f00-123456789abc";
    enum class Kind { file, link, folder };
    struct Case {
        const char* why;
        std::string path;  // under the home
        Kind kind;
        // Whether the entry is backdated past the age limit; removed is the expected outcome.
        bool stale;
        bool removed;
    };
    const Case cases[] = {
        {"a killed write_file_atomic", ".kavrel-tmp-Ab3xY9", Kind::file, true, true},
        {"maybe still under way", ".kavrel-tmp-Ab3xY8", Kind::file, false, false},
        {"five random characters", ".kavrel-tmp-Ab3xY", Kind::file, true, false},
        {"seven random characters", ".kavrel-tmp-Ab3xY9z", Kind::file, true, false},
        {"not a letter or digit", ".kavrel-tmp-Ab3-Y9", Kind::file, true, false},
        {"a link, even to a file", ".kavrel-tmp-Link00", Kind::link, true, false},
        {"a folder", ".kavrel-tmp-Fold00", Kind::folder, true, false},
        {"a killed write_file_atomically", "daemon/.daemon.json.tmp-4242-" + uuid, Kind::file, true,
         true},
        {"trust.json's folder", "agent/.trust.json.tmp-7-" + uuid, Kind::file, true, true},
        {"a name holding the infix", "daemon/.a.tmp-1.tmp-99-" + uuid, Kind::file, true, true},
        {"fresh", "daemon/.daemon.json.tmp-4243-" + uuid, Kind::file, false, false},
        {"no process id", "daemon/.daemon.json.tmp--" + uuid, Kind::file, true, false},
        {"a process id with a letter", "daemon/.daemon.json.tmp-12a-" + uuid, Kind::file, true,
         false},
        {"upper-case UUID", "daemon/.daemon.json.tmp-12-0190F3A2-7B1C-7D4E-8F00-123456789ABC",
         Kind::file, true, false},
        {"no leading dot", "daemon/daemon.json.tmp-12-" + uuid, Kind::file, true, false},
        {"no file name", "daemon/.tmp-12-" + uuid, Kind::file, true, false},
        {"the user's own file", "agent.toml", Kind::file, true, false},
        {"a folder no writer writes in", "sessions/.kavrel-tmp-Ab3xY9", Kind::file, true, false},
    };
    TempDir dir;
    const fs::path home = dir / "home";
    // One minute past the limit, so these entries count as stale without resting on the exact
    // boundary.
    const auto old =
        fs::file_time_type::clock::now() - kStaleTemporaryAge - std::chrono::minutes(1);
    for (const Case& c : cases) {
        const fs::path p = home / c.path;
        switch (c.kind) {
            case Kind::file:
                write_text(p, "partial");
                break;
            case Kind::link:
                write_text(dir / "elsewhere", "kept");
                // last_write_time follows links, so the file behind the link is aged directly, and
                // an age read through the link would look stale.
                fs::last_write_time(dir / "elsewhere", old);
                fs::create_symlink(dir / "elsewhere", p);
                break;
            case Kind::folder:
                fs::create_directories(p);
                break;
        }
        // Set after the entry is made, since creating it stamps the current time. Entries that are
        // not stale keep that fresh time.
        if (c.stale && c.kind != Kind::link) fs::last_write_time(p, old);
    }

    const std::vector<fs::path> removed = remove_stale_temporary_files(home);
    std::size_t expected_removed = 0;
    for (const Case& c : cases) {
        // symlink_status sees the link itself, so the link's removal would show even though its
        // file remains.
        const bool there = fs::exists(fs::symlink_status(home / c.path));
        EXPECT_EQ(there, !c.removed) << c.why << ": " << c.path;
        if (c.removed) {
            ++expected_removed;
            EXPECT_NE(std::find(removed.begin(), removed.end(), home / c.path), removed.end())
                << c.why;
        }
    }
    // Together with the lookups above this rules out extra paths in the returned list; the table
    // expects four.
    EXPECT_EQ(removed.size(), expected_removed);
    EXPECT_EQ(read_text(dir / "elsewhere"), "kept");
}

// write_file_atomic follows a linked agent.toml and puts its temporary file beside the real one,
// so a killed write leaves its remains outside the home.
TEST(StaleTemporaryFiles, TheFolderALinkedFileLeadsToIsCleanedToo) {
    TempDir dir;
    const fs::path home = dir / "home";
    write_text(dir / "dotfiles" / "kavrel.toml", "permission = \"ask\"\n");
    write_text(dir / "dotfiles" / ".kavrel-tmp-Ab3xY9", "partial");
    write_text(dir / "dotfiles" / "notes", "mine");
    fs::create_directories(home);
    fs::create_symlink(dir / "dotfiles" / "kavrel.toml", home / "agent.toml");
    const auto old =
        fs::file_time_type::clock::now() - kStaleTemporaryAge - std::chrono::minutes(1);
    fs::last_write_time(dir / "dotfiles" / ".kavrel-tmp-Ab3xY9", old);
    // The user's notes are just as old as the leftover, so only the name keeps them from being
    // deleted.
    fs::last_write_time(dir / "dotfiles" / "notes", old);

    EXPECT_EQ(remove_stale_temporary_files(home),
              std::vector<fs::path>{dir / "dotfiles" / ".kavrel-tmp-Ab3xY9"});
    EXPECT_EQ(entry_names(dir / "dotfiles"), (std::vector<std::string>{"kavrel.toml", "notes"}));
    // A home that is not there yet has nothing to clean.
    EXPECT_TRUE(remove_stale_temporary_files(dir / "missing").empty());
}

}  // namespace
}  // namespace kavrel::home
