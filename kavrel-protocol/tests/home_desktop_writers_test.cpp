// The desktop program's own writers in the home: the legacy-home migration and the first-run
// writer never let a secret be readable by others, not even while its file is being written;
// and the migration copies a transcript whatever its writers' lock says.

#include <gtest/gtest.h>

#include "home/legacy_migration.h"
#include "home/setup_config.h"
#include "platform/byte_range_lock.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "temporary_file_modes.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::ScopedUmask;
using kavrel::testing::TempDir;
using kavrel::testing::TemporaryFileModes;
using kavrel::testing::write_text;

// The test runs once with .kavrel missing and once with it already there, because the migration
// may create the home itself or write into an existing one, and the copies must be private either
// way.
TEST(LegacyMigration, CopiesAreOwnerOnlyFromTheirCreation) {
    // With the umask at 0, a file gets exactly the mode its writer asked for. A mask of 077 would
    // turn a request for 0666 into 0600 and hide a writer that asked for too much.
    const ScopedUmask open_umask(0);
    for (const bool fresh : {true, false}) {
        TempDir dir;
        write_text(dir / ".tolv-python" / "local.env", "OPENAI_API_KEY=sk-1\n");
        write_text(dir / ".tolv-python" / "mcp.json", "{}");
        write_text(dir / ".tolv-python" / "sessions" / "s.jsonl", "{}\n");
        // The source is readable by others, so a copy that took over its mode would show up as
        // 0644 below.
        fs::permissions(dir / ".tolv-python" / "local.env", fs::perms(0644));
        if (!fresh) fs::create_directory(dir / ".kavrel");

        // Must be alive while the migration runs: it hooks the home writers, and its constructor
        // clears the shared list, so the second round starts counting from zero.
        const TemporaryFileModes modes;
        auto report = migrate_legacy_home(dir.path(), false);
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->copied.size(), 3u);
        // Asserted rather than expected, because the loop below indexes the first three entries.
        // The marker comes last and its mode is not compared.
        ASSERT_EQ(modes.modes().size(), 4u) << "three copies and the marker";
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(modes.modes()[i], 0600u) << report->copied[i];
        EXPECT_EQ(mode_of(dir / ".kavrel" / "local.env"), 0600u);
        if (fresh) {
            EXPECT_EQ(mode_of(dir / ".kavrel"), 0700u) << "a new home is the user's alone";
        }
    }
}

TEST(LegacyMigration, TranscriptsAreCopiedWhateverTheirLockSays) {
    enum class Lock { none, free, held };
    const struct {
        Lock lock;
        const char* why;
    } cases[] = {
        {Lock::none, "no lock file: read at once"},
        {Lock::free, "a free lock: read under it"},
        {Lock::held, "a lock held past the patience: read without it"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path legacy = dir / ".tolv-python";
        const fs::path lock_file = legacy / "sessions" / ".locks" / "s.jsonl.lock";
        // The second line has no newline, as if a writer were halfway through it. The copy must
        // stop after the first newline, while the source keeps its torn end.
        write_text(legacy / "sessions" / "s.jsonl", "{\"n\":1}\n{\"n\":");
        if (c.lock != Lock::none) write_text(lock_file, "");
        // Another open file of the lock: its byte range lock shuts this process's out too.
        platform::ByteRangeLock writer;
        if (c.lock == Lock::held) {
            auto opened = platform::ByteRangeLock::open_existing(lock_file);
            ASSERT_TRUE(opened && opened->try_lock(0x40000000, 1)) << c.why;
            // Moved into the variable outside this block so that the lock is still held when the
            // migration runs; left in `opened`, it would be released at the closing brace.
            writer = std::move(opened).value();
        }

        auto report = migrate_legacy_home(dir.path(), false);
        ASSERT_TRUE(report) << c.why << ": " << report.error();
        // Names in the report are relative to the home. The lock file is not among them, even
        // where one exists.
        EXPECT_EQ(report->copied, std::vector<std::string>{"sessions/s.jsonl"}) << c.why;
        EXPECT_EQ(read_text(dir / ".kavrel" / "sessions" / "s.jsonl"), "{\"n\":1}\n") << c.why;
        EXPECT_EQ(read_text(legacy / "sessions" / "s.jsonl"), "{\"n\":1}\n{\"n\":") << c.why;
        EXPECT_FALSE(fs::exists(dir / ".kavrel" / "sessions" / ".locks")) << c.why;
    }
}

TEST(InitialConfig, TheKeyFileIsOwnerOnlyFromItsCreation) {
    const ScopedUmask open_umask(0);
    TempDir dir;
    wire::InitialConfigRequest request;
    request.provider = "openai";
    request.model_id = "gpt";
    request.api_key_env = "OPENAI_API_KEY";
    request.api_key = "sk-1";
    const TemporaryFileModes modes;
    auto wrote = save_initial_config(dir.path(), request);
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_TRUE(*wrote);
    // Asserted because the next line reads entry 1. The key goes into local.env, the second file
    // written, so that is the mode compared.
    ASSERT_EQ(modes.modes().size(), 2u) << "agent.toml, then local.env";
    EXPECT_EQ(modes.modes()[1], 0600u);
    EXPECT_EQ(mode_of(dir / "local.env"), 0600u);
    EXPECT_EQ(read_text(dir / "local.env"), "OPENAI_API_KEY=sk-1\n");
}

}  // namespace
}  // namespace kavrel::home
