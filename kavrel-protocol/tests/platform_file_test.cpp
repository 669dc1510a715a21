/*
 * Exercises the platform helpers against a real file system and the real system: owner-only
 * permissions, exclusive creation, whole-file and line reads, canonical paths, pipe names, random
 * hex, version 7 UUIDs and the user's profile folder. The file tests build their entries in a
 * fresh TempDir, call one helper, then compare both its result and what it left on disk. Many walk
 * a table of cases and stream the case into the failure message, so one loop covers successes and
 * refusals. The UUID tests also depend on the system clock and on ids made by several threads at
 * once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "platform/canonical_path.h"
#include "platform/file.h"
#include "platform/owner_only.h"
#include "platform/pipe_name.h"
#include "platform/random.h"
#include "platform/user_profile.h"
#include "platform/uuid.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::ScopedUmask;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// The mode must be set outright, not just narrowed. Masking would fail for the folder that starts
// at 0500, since 0500 & 0700 is still 0500 while 0700 is expected.
TEST(OwnerOnly, RestrictSetsExactModeForEveryStartingMode) {
    struct Case {
        PathKind kind;
        unsigned initial;
        unsigned expected;
    };
    const Case cases[] = {
        {PathKind::folder, 0755, 0700}, {PathKind::folder, 0777, 0700},
        {PathKind::folder, 0500, 0700},  // owner regains write
        {PathKind::file, 0644, 0600},   {PathKind::file, 0666, 0600},
        {PathKind::file, 0400, 0600},   {PathKind::file, 04755, 0600},  // set-id bits dropped
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path p = dir / "entry";
        if (c.kind == PathKind::folder) {
            fs::create_directory(p);
        } else {
            write_text(p, "x");
        }
        ::chmod(p.c_str(), c.initial);
        // Asserted, not expected, because the mode compared next means nothing if the call failed.
        // std::oct makes the message show the starting mode as the table writes it.
        ASSERT_TRUE(restrict_to_current_user(p, c.kind)) << std::oct << c.initial;
        EXPECT_EQ(mode_of(p), c.expected) << std::oct << c.initial;
    }
}

TEST(OwnerOnly, RestrictOfMissingPathFailsNamingIt) {
    TempDir dir;
    auto r = restrict_to_current_user(dir / "missing", PathKind::file);
    ASSERT_FALSE(r);
    // Searches for the text instead of comparing the whole message, so a reason may follow the
    // path.
    EXPECT_NE(r.error().find("chmod failed for " + (dir / "missing").string()), std::string::npos)
        << r.error();
}

TEST(OwnerOnly, CreateOwnerOnlyDir) {
    struct Case {
        const char* name;
        // The two functions differ only for a folder that is already there: with true, an existing
        // 0777 folder ends at 0700; with false, it keeps 0777.
        bool restrict_existing;  // create_owner_only_dir, else create_dir_owner_only_when_new
        bool precreate_folder;
        bool precreate_file;
        const char* suffix;  // appended to the path's text
        bool ok;
        // Read only when ok is true; the refused cases just fill it with 0.
        unsigned mode;
    };
    const Case cases[] = {
        {"new nested levels", true, false, false, "", true, 0700},
        {"existing open folder", true, true, false, "", true, 0700},
        {"a file in its place", true, false, true, "", false, 0},
        {"when new: new nested levels", false, false, false, "", true, 0700},
        {"when new: a trailing slash", false, false, false, "/", true, 0700},
        {"when new: existing open folder kept", false, true, false, "", true, 0777},
        {"when new: a file in its place", false, false, true, "", false, 0},
    };
    for (const auto& c : cases) {
        ScopedUmask umask(0);  // the new level must not depend on the umask
        TempDir dir;
        // Three levels deep, so in the cases without a precreated entry the parents are missing
        // too and must be made by the call. Only the last level's mode is checked.
        const fs::path p = dir / "a" / "b" / "daemon";
        if (c.precreate_folder) {
            fs::create_directories(p);
            ::chmod(p.c_str(), 0777);
        }
        if (c.precreate_file) write_text(p, "not a folder");
        // Joined as text so that "/" ends up as a real trailing slash, which leaves the path with
        // an empty last component. The checks below go on using p, without the slash.
        const fs::path given = p.string() + c.suffix;
        auto r = c.restrict_existing ? create_owner_only_dir(given)
                                     : create_dir_owner_only_when_new(given);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(mode_of(p), c.mode) << c.name;
        } else {
            // A refusal must leave the file that blocks the path as it was, not replace or empty
            // it.
            EXPECT_EQ(read_text(p), "not a folder") << c.name;
        }
    }
}

TEST(File, CreateNewIsOwnerOnlyBeforeAnyByteWhateverTheUmask) {
    // Creating with 0600 gives 0600 under all three masks, even 0177, because 0600 & ~0177 is
    // 0600. A wider creation mode such as 0666 would show through under mask 0000.
    for (mode_t mask : {0000, 0022, 0177}) {
        ScopedUmask umask(mask);
        TempDir dir;
        auto f = File::create_new(dir / "t", FileAccess::owner_only);
        ASSERT_TRUE(f);
        // Looked at while the new file is still open and unwritten. The size of 0 below shows that
        // the mode was in place before any content.
        EXPECT_EQ(mode_of(dir / "t"), 0600u) << std::oct << mask;
        EXPECT_EQ(fs::file_size(dir / "t"), 0u);
    }
}

TEST(File, CreateNewRefusesAnyExistingEntryAndLeavesItAlone) {
    TempDir dir;
    write_text(dir / "victim", "old");
    write_text(dir / "taken", "taken");
    fs::create_symlink(dir / "victim", dir / "link");
    // The target does not exist, so a check that follows links would call this name free, and a
    // plain create would make "nowhere" through the link.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"taken", "link", "dangling"}) {
        // Reset for each name, so a true value can only come from this call. It tells a taken name
        // apart from other failures.
        bool exists = false;
        auto f = File::create_new(dir / name, FileAccess::owner_only, &exists);
        EXPECT_FALSE(f) << name;
        EXPECT_TRUE(exists) << name;
    }
    EXPECT_EQ(read_text(dir / "victim"), "old");
    // Neither link may be followed: the victim keeps its text, and the dangling target has not
    // come into being.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(File, ReadWholeFileReadsOnlyRegularFiles) {
    TempDir dir;
    // The size is checked below, so a read that stops short of 200000 bytes fails.
    write_text(dir / "plain", std::string(200000, 'z'));
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        // A default std::errc has the value zero, which stands for no error, so the table needs no
        // separate success flag. Links are followed: "link" must give the target's 200000 bytes.
        std::errc error;  // std::errc() for success
    };
    const Case cases[] = {
        {"plain", std::errc()},
        {"link", std::errc()},
        {"folder", std::errc::is_a_directory},
        {"fifo", std::errc::invalid_argument},  // returns at once, never waits for a writer
        {"missing", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        auto r = read_whole_file(dir / c.name);
        if (c.error == std::errc()) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->size(), 200000u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(File, LineFileGivesLinesAcrossBufferBoundaries) {
    TempDir dir;
    // The line starts at byte 4, after "a\r\n\n", and runs for three buffers and 5 bytes. It
    // therefore has to be pieced together from several refills, whatever the value of
    // kBufferBytes.
    const std::string long_line(3 * LineFile::kBufferBytes + 5, 'x');
    write_text(dir / "lines", "a\r\n\n" + long_line + "\nlast");
    auto file = LineFile::open(dir / "lines");
    ASSERT_TRUE(file);
    std::vector<std::string> lines;
    std::string line;
    while (file->next_line(line) == LineFile::Next::line) lines.push_back(line);
    // Only "\n" ends a line and is removed, so the "\r" stays. An empty line counts as a line, and
    // the last one is given although no "\n" follows it.
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", long_line, "last"}));
    // The loop above has already used up the first end, so this asks once more: the end must stay
    // the end.
    EXPECT_EQ(file->next_line(line), LineFile::Next::end);

    write_text(dir / "empty", "");
    auto empty = LineFile::open(dir / "empty");
    ASSERT_TRUE(empty);
    // An empty file has no lines at all, not one empty line.
    EXPECT_EQ(empty->next_line(line), LineFile::Next::end);

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // These must fail in open itself, before any line is asked for.
    const struct {
        const char* name;
        std::errc error;
    } refused[] = {
        {"fifo", std::errc::invalid_argument},  // returns at once, never waits for a writer
        {"folder", std::errc::is_a_directory},
        {"missing", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : refused) {
        auto r = LineFile::open(dir / c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(CanonicalPath, ResolvesLinksAndDotsAndFailsForMissing) {
    TempDir dir;
    const fs::path real = plain_canonical_path(dir.path()).value();  // /tmp may be a link
    fs::create_directories(dir / "a" / "b");
    fs::create_symlink(dir / "a", dir / "to-a");
    // A link to a link: to-to-a leads to to-a and then to a, so resolving a single step is not
    // enough.
    fs::create_symlink(dir / "to-a", dir / "to-to-a");
    struct Case {
        fs::path input;
        // Empty when resolving must fail, as for a last component that does not exist.
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {dir / "to-to-a" / "b", real / "a" / "b"},
        {dir / "a" / "b" / ".." / "." / "b", real / "a" / "b"},
        {dir / "to-a" / ".." / "a", real / "a"},
        {dir / "a" / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = plain_canonical_path(c.input);
        EXPECT_EQ(r.ok(), c.expected.has_value()) << c.input;
        // Needs both sides, so a case that went the wrong way is reported above without reading an
        // empty value here.
        if (r && c.expected) {
            EXPECT_EQ(*r, *c.expected) << c.input;
        }
    }
}

// The "@" in front is the usual written form of an abstract socket, which has no entry in the file
// system. The name after it is unchanged.
TEST(PipeName, EndpointIsAbstractSocketName) {
    EXPECT_EQ(pipe_endpoint("kavrel-d-0123456789abcdef0123456789abcdef"),
              "@kavrel-d-0123456789abcdef0123456789abcdef");
}

TEST(Random, HexHasTheAskedLengthAndVaries) {
    const std::regex hex("^[0-9a-f]*$");
    std::set<std::string> seen;
    // The argument counts bytes, and each byte becomes two digits: 16 gives 32 characters. Zero is
    // valid and gives an empty string, which the pattern accepts because of its "*".
    for (std::size_t n : {0u, 1u, 16u, 32u, 1000u}) {
        auto r = random_hex(n);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 2 * n);
        EXPECT_TRUE(std::regex_match(*r, hex)) << *r;
        if (n >= 16) {
            EXPECT_TRUE(seen.insert(*r).second);
        }
    }
    EXPECT_NE(random_hex(32).value(), random_hex(32).value());
}

TEST(Uuid, Version7TextLayoutTimestampAndUniqueness) {
    // The third group starts with the version digit 7. The fourth starts with 8, 9, a or b because
    // the top two bits of that digit are fixed at 10.
    const std::regex layout(
        "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const auto ms_now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Taken before the first id, as "after" is taken following the last, so the time stamp read
    // below must lie between them.
    const std::uint64_t before = ms_now();
    std::set<std::string> seen;
    std::string last;
    for (int i = 0; i < 2000; ++i) {
        last = new_uuid_v7_text().value();
        ASSERT_TRUE(std::regex_match(last, layout)) << last;
        ASSERT_TRUE(seen.insert(last).second) << last;
    }
    // Appending must keep what the string already holds, so the id is expected right behind "u-".
    std::string prefixed = "u-";
    ASSERT_TRUE(append_uuid_v7_text(prefixed));
    EXPECT_TRUE(prefixed.starts_with("u-") && std::regex_match(prefixed.substr(2), layout))
        << prefixed;
    EXPECT_FALSE(seen.contains(prefixed.substr(2))) << prefixed;
    const std::uint64_t after = ms_now();
    // The first 48 bits are the milliseconds, written as 8 digits, a dash and 4 more. For example,
    // "0190a1b2-c3d4-7..." gives "0190a1b2c3d4", which is then read as one hexadecimal number.
    const std::string stamp = last.substr(0, 8) + last.substr(9, 4);
    const std::uint64_t ms = std::stoull(stamp, nullptr, 16);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
}

// Random bytes are fetched in bulk per thread: no two threads may hand out the same bytes.
TEST(Uuid, ThreadsMakingIdsAtOnceNeverRepeatOne) {
    constexpr int kThreads = 8;
    constexpr int kEach = 3000;  // several refills of each thread's pool
    // Sized before any thread starts. Each thread appends only to its own inner vector, so no lock
    // is needed as long as the outer one does not change.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(new_uuid_v7_text().value());
        });
    }
    // All threads must be done before the vectors are read.
    for (std::thread& t : threads) t.join();
    std::set<std::string> seen;
    std::set<std::string> random_parts;
    for (const auto& ids : made) {
        for (const std::string& id : ids) {
            ASSERT_TRUE(seen.insert(id).second) << id;
            // Without the time stamp: the random part alone must not repeat either.
            ASSERT_TRUE(random_parts.insert(id.substr(15)).second) << id;
        }
    }
}

TEST(UserProfile, ComesFromTheUserDatabaseNotFromHome) {
    TempDir dir;
    // HOME points at an existing folder that is surely not the profile, so an answer taken from
    // HOME would equal dir.path() and fail below.
    kavrel::testing::ScopedEnv home("HOME", dir.path().string());
    auto profile = user_profile_dir();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->is_absolute());
    EXPECT_NE(*profile, dir.path());
}

}  // namespace
}  // namespace kavrel::platform
