/*
 * Checks the folder list that collect_browse_roots builds and the order that
 * sort_name_kind_entries gives to listing entries. The root tests run on a real temporary tree
 * with two directory symlinks, and the trust decision goes in as a finder function, so each test
 * chooses which project counts as trusted. TrustStore also records what its finder was asked,
 * which lets the table check the path that was judged as well as the result. The sorting test
 * works on entries in memory and touches no files.
 */
#include "ahp/browse_roots.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;

// A trust store that lists the given folders, each with a fingerprint that matches or not:
// the walk tests the path, then each ancestor, and passes over a stale entry.
struct TrustStore {
    std::map<fs::path, bool> folders;  // folder -> fingerprint still matches
    // Mutable because finder() is const, yet its lambda appends here through the captured this.
    mutable std::vector<std::pair<fs::path, fs::path>> asked;  // (home, path)

    // The returned function keeps a pointer to this store, so the store must outlive it.
    TrustedProjectFinder finder() const {
        return [this](const fs::path& home, const fs::path& path) -> std::optional<fs::path> {
            asked.emplace_back(home, path);
            // Climbs one parent at a time from the path itself, so the nearest matching folder
            // wins. With inner stale and outer trusted, inner/src is not listed, inner is listed
            // but false, and outer is returned.
            for (fs::path p = path;; p = p.parent_path()) {
                if (auto it = folders.find(p); it != folders.end() && it->second) return p;
                // The root directory is its own parent, and so is an empty path, so the climb ends
                // for absolute and relative paths alike.
                if (p == p.parent_path() || p.empty()) return std::nullopt;
            }
        };
    }
};

class BrowseRoots : public ::testing::Test {
  protected:
    void SetUp() override {
        // Results are compared as canonical paths. The temporary folder may itself lie behind a
        // symlink, and root / "a" would then differ from the path that comes back.
        root = fs::canonical(dir.path());
        fs::create_directories(root / "a");
        fs::create_directories(root / "outer" / "inner" / "src");
        fs::create_directories(root / "home");
        fs::create_directory_symlink(root / "a", root / "link_to_a");
        fs::create_directory_symlink(root / "outer" / "inner", root / "inner_link");
    }
    TempDir dir;
    fs::path root;
};

TEST_F(BrowseRoots, AllowedFoldersThenTheNearestTrustedProject) {
    struct Case {
        const char* why;
        fs::path path;
        std::vector<fs::path> allowed;
        std::map<fs::path, bool> trusted;
        fs::path judged;  // what the trust walk is asked about
        std::vector<fs::path> roots;
    };
    const fs::path inner = root / "outer" / "inner";
    const fs::path outer = root / "outer";
    // In the first row link_to_a resolves to a, so a comes out twice with home between. In the
    // missing-path row inner_link resolves to inner and new/.. cancels out, which leaves
    // inner/later/f.txt although none of it exists.
    const Case cases[] = {
        {"allowed folders canonical and in order; duplicates kept",
         root / "a",
         {root / "link_to_a", root / "home", root / "a"},
         {},
         root / "a",
         {root / "a", root / "home", root / "a"}},
        {"a deleted allowed folder is left out",
         root / "a",
         {root / "deleted", root / "home", root / "a/../deleted"},
         {},
         root / "a",
         {root / "home"}},
        {"a path inside a trusted project adds it last",
         inner / "src/main.rs",
         {root / "home"},
         {{inner, true}},
         inner / "src/main.rs",
         {root / "home", inner}},
        {"the path is judged by its canonical form",
         root / "inner_link/src",
         {},
         {{inner, true}},
         inner / "src",
         {inner}},
        {"a stale project gives way to a trusted one further up",
         inner / "src",
         {root / "home"},
         {{inner, false}, {outer, true}},
         inner / "src",
         {root / "home", outer}},
        {"only stale projects: nothing added",
         inner / "src",
         {root / "home"},
         {{inner, false}},
         inner / "src",
         {root / "home"}},
        {"a missing path is judged by its lenient form",
         root / "inner_link/new/../later/f.txt",
         {},
         {{inner, true}},
         inner / "later/f.txt",
         {inner}},
        {"no trusted project", root / "a", {}, {}, root / "a", {}},
    };
    for (const auto& c : cases) {
        // A fresh store for each row, so asked holds this row's question alone.
        TrustStore store{c.trusted, {}};
        const auto roots = collect_browse_roots(c.path, c.allowed, root / "home", store.finder());
        EXPECT_EQ(roots, c.roots) << c.why;
        // The trust walk is asked once, whatever the allowed folders are. This has to be an
        // ASSERT, as asked[0] is read next.
        ASSERT_EQ(store.asked.size(), 1u) << c.why;
        EXPECT_EQ(store.asked[0].first, root / "home") << c.why;
        EXPECT_EQ(store.asked[0].second, c.judged) << c.why;
    }
}

// The finder's answer is canonicalised too. A project folder that does not exist is dropped
// without harm to the allowed folders, and one named through inner_link comes back as outer/inner.
TEST_F(BrowseRoots, ATrustedProjectThatCannotBeCanonicalisedAddsNothing) {
    const TrustedProjectFinder gone = [&](const fs::path&, const fs::path&) {
        return std::optional<fs::path>(root / "removed-project");
    };
    EXPECT_EQ(collect_browse_roots(root / "a", {root / "a"}, root / "home", gone),
              std::vector<fs::path>{root / "a"});
    const TrustedProjectFinder through_link = [&](const fs::path&, const fs::path&) {
        return std::optional<fs::path>(root / "inner_link");
    };
    EXPECT_EQ(collect_browse_roots(root / "a", {}, root / "home", through_link),
              std::vector<fs::path>{root / "outer" / "inner"});
}

// Bytes compare as unsigned values: Z (0x5A) precedes a (0x61), and é, which starts with 0xC3 in
// UTF-8, follows all ASCII. Digits are not read as numbers, so 10 precedes 9. Kind decides only
// between equal names: directory, file, symlink.
TEST(SortNameKindEntries, ByNameBytesThenKind) {
    using namespace listing_kind;
    struct Case {
        const char* why;
        std::vector<ListingEntry> entries;
        std::vector<ListingEntry> sorted;
    };
    const Case cases[] = {
        {"upper case before lower case, no folding",
         {{"alpha", file}, {"Zeta", file}, {"beta", directory}},
         {{"Zeta", file}, {"alpha", file}, {"beta", directory}}},
        {"a prefix first",
         {{"notes.txt", file}, {"notes", directory}},
         {{"notes", directory}, {"notes.txt", file}}},
        {"equal names by kind",
         {{"x", symlink}, {"x", file}, {"x", directory}},
         {{"x", directory}, {"x", file}, {"x", symlink}}},
        {"UTF-8 bytes: non-ASCII after ASCII",
         {{"é", file}, {"z", file}, {"_", file}},
         {{"_", file}, {"z", file}, {"é", file}}},
        {"digits and dots",
         {{"b", file}, {".hidden", file}, {"10", file}, {"9", file}},
         {{".hidden", file}, {"10", file}, {"9", file}, {"b", file}}},
        {"empty", {}, {}},
    };
    // Taken by value, since the sort works in place and the table is const.
    for (auto c : cases) {
        sort_name_kind_entries(c.entries);
        EXPECT_EQ(c.entries, c.sorted) << c.why;
    }
}

}  // namespace
}  // namespace kavrel::daemon
