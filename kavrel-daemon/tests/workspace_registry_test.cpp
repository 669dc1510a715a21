// The workspace registry in workspaces.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace/registry.h"
#include "workspace/trust_store.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::canonical_text;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// "true", "false", or the error's text.
std::string outcome(const Result<bool, WorkspaceError>& removed) {
    // The error is tested first because reading the bool needs a value. A call that failed and a
    // call that found no entry thus give different texts, which a plain truth test would blur.
    if (!removed) return removed.error().display();
    return *removed ? "true" : "false";
}

// Each test gets a new fixture, so it starts with no registry. The registry lives under home and
// the folders to register under scratch, which keeps the two apart.
class RegistryTest : public ::testing::Test {
  protected:
    // The folder is created before its path is returned, since registering refuses a path that is
    // not a folder. A second call with the same name is harmless.
    fs::path folder(const std::string& name) {
        const fs::path path = scratch / name;
        fs::create_directories(path);
        return path;
    }
    fs::path registry_file() const { return home.path() / "daemon" / "workspaces.json"; }

    TempDir home;
    TempDir scratch;
};

TEST_F(RegistryTest, RegisterKeepsTheFirstTimeAndWritesByteExact) {
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    // Read before the call, as the stored time comes from the clock and can only be bounded from
    // below.
    const std::uint64_t before = now_epoch_ms();
    auto first = register_blocking(home.path(), b);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, canonical_text(b));
    EXPECT_FALSE(first->trusted);
    EXPECT_GE(first->registered_at_ms, before);

    // Again, by another spelling: one entry, the first time, the trust of now.
    ASSERT_TRUE(set_trust_blocking(home.path(), b, true));
    // With b as scratch/b this is scratch/b/./../b/: up to scratch, down to b again, and the empty
    // last part adds a trailing slash.
    auto again = register_blocking(home.path(), b / "." / ".." / "b" / "");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (wire::WorkspaceRecord{first->path, true, first->registered_at_ms}));

    // This replaces the registry and drops b from it. The later duplicate wins, so "/gone" keeps
    // 5, and "other" is lost at the next write.
    write_text(registry_file(), R"({"workspaces":{"/gone":7,"/gone":5},"other":1})");
    ASSERT_TRUE(register_blocking(home.path(), a));
    ASSERT_TRUE(register_blocking(home.path(), b));
    const WorkspacesMap folders = read_workspaces_file(home.path()).folders;
    ASSERT_EQ(folders.size(), 3u);
    // The times of a and b are read back because they can't be predicted. Having "/gone" first
    // relies on the temp folder's path sorting after it.
    EXPECT_EQ(read_text(registry_file()),
              "{\n  \"workspaces\": {\n    \"/gone\": 5,\n    \"" + canonical_text(a) + "\": " +
                  std::to_string(folders.at(canonical_text(a))) + ",\n    \"" + canonical_text(b) +
                  "\": " + std::to_string(folders.at(canonical_text(b))) + "\n  }\n}");
    EXPECT_EQ(kavrel::testing::mode_of(registry_file()) & 0777, 0600u);

    // The list: byte order, trust now, a folder that is gone still listed.
    const std::vector<wire::WorkspaceRecord> listed = list_blocking(home.path());
    ASSERT_EQ(listed.size(), 3u);
    // The order is "/gone", a, b. The trust of b outlived the overwritten registry, so it is not
    // taken from there.
    EXPECT_EQ(listed[0], (wire::WorkspaceRecord{"/gone", false, 5}));
    EXPECT_FALSE(listed[1].trusted);
    EXPECT_TRUE(listed[2].trusted);
}

TEST_F(RegistryTest, ANonFolderIsRefusedAndNothingIsWritten) {
    write_text(scratch / "file", "x");
    // A regular file, a path with nothing there and an empty path. The error carries the path as
    // passed, not a canonical form.
    for (const fs::path& path : {scratch / "file", scratch / "missing", fs::path()}) {
        auto registered = register_blocking(home.path(), path);
        ASSERT_FALSE(registered) << path;
        EXPECT_EQ(registered.error(), WorkspaceError::path_missing(path.string()));
    }
    EXPECT_FALSE(fs::exists(registry_file()));
    EXPECT_TRUE(list_blocking(home.path()).empty());
    EXPECT_FALSE(fs::exists(registry_file())) << "listing creates no file";
}

TEST_F(RegistryTest, RemoveMatchesByPathKeyAndAFolderThatIsGone) {
    // The two names differ only in case, so this needs a file system that tells them apart.
    const fs::path gone = folder("Gone");
    const fs::path other = folder("gone");
    ASSERT_TRUE(register_blocking(home.path(), gone));
    ASSERT_TRUE(register_blocking(home.path(), other));
    fs::remove_all(gone);
    const std::string before = read_text(registry_file());
    // Letter case counts on Linux; nothing removed, nothing written.
    EXPECT_EQ(outcome(remove_blocking(home.path(), scratch / "GONE")), "false");
    EXPECT_EQ(read_text(registry_file()), before);
    EXPECT_EQ(outcome(remove_blocking(home.path(), gone)), "true");
    EXPECT_EQ(outcome(remove_blocking(home.path(), gone)), "false");
    EXPECT_EQ(read_workspaces_file(home.path()).folders.size(), 1u);
}

TEST_F(RegistryTest, ACorruptFileIsKeptAsideAndAnUnreadableOneFailsTheChange) {
    const fs::path a = folder("a");
    // Broken JSON, a negative and a fractional time, an array for the object, a missing key and a
    // byte that is not UTF-8.
    const std::string corrupt[] = {
        "{",
        R"({"workspaces":{"/x":-1}})",
        R"({"workspaces":{"/x":1.5}})",
        R"({"workspaces":[]})",
        R"({"other":{}})",
        "\xff",
    };
    for (const std::string& text : corrupt) {
        // From the second round on, this overwrites the valid registry the last round left, and
        // the kept copy must be replaced too.
        write_text(registry_file(), text);
        EXPECT_TRUE(list_blocking(home.path()).empty()) << text;
        EXPECT_EQ(outcome(remove_blocking(home.path(), a)), "false") << text;
        EXPECT_EQ(read_text(registry_file()), text) << "nothing removed, nothing written";
        ASSERT_TRUE(register_blocking(home.path(), a)) << text;
        // += extends the file name to workspaces.json.corrupt, where / would add a path component.
        EXPECT_EQ(read_text(fs::path(registry_file()) += ".corrupt"), text);
        EXPECT_EQ(read_workspaces_file(home.path()).folders.size(), 1u) << text;
    }

    fs::remove(registry_file());
    // The target is relative to the link's own folder, so the link names itself. The file had to
    // go first, as a link can't be created over it.
    fs::create_symlink("workspaces.json", registry_file());  // ELOOP on every read
    // Listing turns the read error into an empty list, while both changes below report it.
    EXPECT_TRUE(list_blocking(home.path()).empty());
    const WorkspaceError unreadable = WorkspaceError::io("Too many levels of symbolic links");
    auto registered = register_blocking(home.path(), a);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), unreadable);
    auto removed = remove_blocking(home.path(), a);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), unreadable);
    EXPECT_TRUE(fs::is_symlink(registry_file()));
}

TEST_F(RegistryTest, SixteenConcurrentChangesLoseNothing) {
    // 16 threads, each registering folders of its own while another removes one: without the
    // change lock, a write made from a stale read drops the entries written in between.
    constexpr int kThreads = 16;
    constexpr int kEach = 10;
    // Registered before any thread starts, so the removal must find it whatever the interleaving.
    const fs::path removed = folder("removed");
    ASSERT_TRUE(register_blocking(home.path(), removed));
    std::vector<fs::path> folders;
    for (int i = 0; i < kThreads * kEach; ++i) folders.push_back(folder("w" + std::to_string(i)));
    // The count covers the 16 registering threads and the remover; one too many would leave them
    // all waiting.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Thread 3 takes folders 30 to 39, so no two threads share one.
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                EXPECT_TRUE(register_blocking(home.path(), folders[i]));
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        EXPECT_EQ(outcome(remove_blocking(home.path(), removed)), "true");
    });
    for (std::thread& thread : threads) thread.join();
    const WorkspacesMap left = read_workspaces_file(home.path()).folders;
    // 160 entries mean that the removed one is gone and none was lost; the loop below names any
    // that is missing.
    EXPECT_EQ(left.size(), folders.size());
    for (const fs::path& path : folders) EXPECT_TRUE(left.contains(canonical_text(path))) << path;
}

}  // namespace
}  // namespace kavrel::daemon
