// The desktop program's own writers in the home: the legacy-home migration and the first-run
// writer never let a secret be readable by others, not even while its file is being written.

#include <gtest/gtest.h>

#include "home/legacy_migration.h"
#include "home/setup_config.h"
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

TEST(LegacyMigration, CopiesAreOwnerOnlyFromTheirCreation) {
    const ScopedUmask open_umask(0);
    for (const bool fresh : {true, false}) {
        TempDir dir;
        write_text(dir / ".tolv-python" / "local.env", "OPENAI_API_KEY=sk-1\n");
        write_text(dir / ".tolv-python" / "mcp.json", "{}");
        write_text(dir / ".tolv-python" / "sessions" / "s.jsonl", "{}\n");
        fs::permissions(dir / ".tolv-python" / "local.env", fs::perms(0644));
        if (!fresh) fs::create_directory(dir / ".kavrel");

        const TemporaryFileModes modes;
        auto report = migrate_legacy_home(dir.path(), false);
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->copied.size(), 3u);
        ASSERT_EQ(modes.modes().size(), 4u) << "three copies and the marker";
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(modes.modes()[i], 0600u) << report->copied[i];
        EXPECT_EQ(mode_of(dir / ".kavrel" / "local.env"), 0600u);
        if (fresh) {
            EXPECT_EQ(mode_of(dir / ".kavrel"), 0700u) << "a new home is the user's alone";
        }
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
    ASSERT_EQ(modes.modes().size(), 2u) << "agent.toml, then local.env";
    EXPECT_EQ(modes.modes()[1], 0600u);
    EXPECT_EQ(mode_of(dir / "local.env"), 0600u);
    EXPECT_EQ(read_text(dir / "local.env"), "OPENAI_API_KEY=sk-1\n");
}

}  // namespace
}  // namespace kavrel::home
