/*
 * Checks how the home folder is chosen and where its files lie. resolve_home takes the override,
 * both variable values and the profile folder as arguments, so its rules are tested without
 * changing the environment. The override is tried first, then KAVREL_HOME, then TOLV_HOME; when
 * these are missing or blank, the folders that exist under the profile decide. home_from_env makes
 * the same choice from the real environment, which its test sets and restores through scoped
 * objects. The path builders only join names to a home's root.
 */
#include <gtest/gtest.h>

#include "home/home.h"
#include "platform/canonical_path.h"
#include "platform/user_profile.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using std::nullopt;
using std::optional;
using std::string;

TEST(HomeResolve, EnvironmentAndOverrideCandidates) {
    // This folder need not exist: here it is just the text that replaces a leading tilde.
    const fs::path profile = "/users/pat";
    struct Case {
        const char* name;
        optional<string> explicit_path, kavrel_home, tolv_home;
        fs::path expected;
        HomeSource source;
    };
    // An absent value and a blank one both pass the choice on to the next candidate. After a
    // tilde, both kinds of slash separate and empty pieces vanish, so "~/a//b\c/" gives a, b and c
    // under the profile. Bytes that are not UTF-8 switch off trimming and tilde expansion
    // together: the five bytes of " /k\xff " keep both blanks.
    const Case cases[] = {
        {"override wins over KAVREL_HOME, trimmed", "  /work/h \t", "/k", "/t", "/work/h",
         HomeSource::override_path},
        {"blank override is skipped", " \t\n", "/k", "/t", "/k", HomeSource::kavrel_home},
        {"empty override is skipped", "", "/k", nullopt, "/k", HomeSource::kavrel_home},
        {"empty KAVREL_HOME is skipped", nullopt, "", "/t", "/t", HomeSource::tolv_home},
        {"blank KAVREL_HOME is skipped", nullopt, "\u3000 ", "/t", "/t", HomeSource::tolv_home},
        {"unicode white space trimmed", nullopt, "\u00a0/k\u2028", nullopt, "/k",
         HomeSource::kavrel_home},
        {"lone tilde is the profile", nullopt, "~", nullopt, profile, HomeSource::kavrel_home},
        {"tilde backslash", nullopt, "~\\x", nullopt, profile / "x", HomeSource::kavrel_home},
        {"tilde slash, pieces", nullopt, "~/a//b\\c/", nullopt, profile / "a" / "b" / "c",
         HomeSource::kavrel_home},
        {"tilde user stays", nullopt, "~bob/x", nullopt, "~bob/x", HomeSource::kavrel_home},
        {"tilde in TOLV_HOME", nullopt, nullopt, " ~/t ", profile / "t", HomeSource::tolv_home},
        {"relative path kept as given", "rel/h", nullopt, nullopt, "rel/h",
         HomeSource::override_path},
        {"non-UTF-8 used unchanged, blanks kept", string(" /k\xff ", 5), nullopt, nullopt,
         fs::path(string(" /k\xff ", 5)), HomeSource::override_path},
        {"non-UTF-8 tilde not expanded", nullopt, string("~/\xc0", 3), nullopt,
         fs::path(string("~/\xc0", 3)), HomeSource::kavrel_home},
    };
    for (const auto& c : cases) {
        auto home = resolve_home(c.explicit_path, c.kavrel_home, c.tolv_home, profile);
        ASSERT_TRUE(home) << c.name;
        EXPECT_EQ(home->write_path, c.expected) << c.name;
        // A home named by a candidate is both read and written; the legacy folder plays no part,
        // so the two fields checked below stay unset.
        EXPECT_EQ(home->read_path, c.expected) << c.name;
        EXPECT_EQ(home->source, c.source) << c.name;
        EXPECT_FALSE(home->legacy_path) << c.name;
        EXPECT_FALSE(home->dual_home_notice) << c.name;
    }
}

TEST(HomeResolve, DefaultFoldersByWhatExists) {
    enum Entry { none, folder, file };
    struct Case {
        const char* name;
        Entry current, legacy;
        // Set only together with a current folder, since write_text would otherwise create .kavrel
        // as the marker's parent and change the case.
        bool marker;
        bool expect_legacy_home;
        bool expect_legacy_path;
        bool notice;
    };
    // The legacy folder becomes the home only when nothing is named .kavrel. With both present,
    // the legacy path is still reported, and the marker merely silences the notice. A plain file
    // named .kavrel counts as present, so the fallback does not happen there either.
    const Case cases[] = {
        {"neither", none, none, false, false, false, false},
        {"only current", folder, none, false, false, false, false},
        {"only legacy", none, folder, false, true, true, false},
        {"both, no marker", folder, folder, false, false, true, true},
        {"both, marker", folder, folder, true, false, true, false},
        {"a file named .kavrel counts", file, folder, false, false, true, true},
    };
    for (const auto& c : cases) {
        TempDir profile;
        const auto make = [&](const fs::path& p, Entry e) {
            if (e == folder) fs::create_directory(p);
            if (e == file) write_text(p, "");
        };
        make(profile / ".kavrel", c.current);
        make(profile / ".tolv-python", c.legacy);
        if (c.marker) write_text(profile / ".kavrel" / ".migrated-from-tolv-python", "");
        // resolve_home canonicalises the profile, and the temporary folder may itself lie behind a
        // link, so the expected paths are built on the canonical form too.
        const fs::path base = platform::plain_canonical_path(profile.path()).value();

        auto home = resolve_home(nullopt, nullopt, nullopt, profile.path());
        ASSERT_TRUE(home) << c.name;
        const fs::path expected = base / (c.expect_legacy_home ? ".tolv-python" : ".kavrel");
        EXPECT_EQ(home->write_path, expected) << c.name;
        EXPECT_EQ(home->read_path, expected) << c.name;
        EXPECT_EQ(home->source, c.expect_legacy_home ? HomeSource::legacy_tolv_python
                                                     : HomeSource::default_kavrel)
            << c.name;
        EXPECT_EQ(home->legacy_path,
                  c.expect_legacy_path ? optional<fs::path>(base / ".tolv-python") : nullopt)
            << c.name;
        EXPECT_EQ(home->dual_home_notice, c.notice) << c.name;
        // Resolution never creates anything.
        EXPECT_EQ(fs::exists(profile / ".kavrel"), c.current != none) << c.name;
    }
}

TEST(HomeResolve, ProfileFolderIsCanonicalisedAndLinksCountAsExisting) {
    TempDir dir;
    fs::create_directories(dir / "real" / "elsewhere");
    fs::create_symlink(dir / "real", dir / "profile-link");
    // The legacy entry is itself a link to a folder of another name. It counts as existing, and
    // the result must keep the name .tolv-python: the profile's link is resolved, this one is not.
    fs::create_symlink(dir / "real" / "elsewhere", dir / "real" / ".tolv-python");
    const fs::path real = platform::plain_canonical_path(dir / "real").value();
    auto home = resolve_home(nullopt, nullopt, nullopt, dir / "profile-link");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->write_path, real / ".tolv-python");
    EXPECT_EQ(home->source, HomeSource::legacy_tolv_python);

    // A profile folder that cannot be canonicalised is used as given.
    auto missing = resolve_home(nullopt, nullopt, nullopt, dir / "gone");
    ASSERT_TRUE(missing);
    // Nothing exists under the missing folder, so the default name is appended to the path exactly
    // as it was passed.
    EXPECT_EQ(missing->write_path, dir / "gone" / ".kavrel");
}

TEST(HomeResolve, NoCandidateAndNoProfileIsAbsent) {
    EXPECT_FALSE(resolve_home(nullopt, nullopt, nullopt, nullopt));
    // Blank values count as absent, so there is nothing left to choose from and the result is
    // empty rather than a relative default.
    EXPECT_FALSE(resolve_home(" ", "", "\t", nullopt));
    // Without a profile a tilde stays as written.
    EXPECT_EQ(resolve_home(nullopt, "~/x", nullopt, nullopt)->write_path, fs::path("~/x"));
}

TEST(HomeResolve, SourceTexts) {
    const std::pair<HomeSource, const char*> cases[] = {
        {HomeSource::override_path, "override"},
        {HomeSource::kavrel_home, "KAVREL_HOME"},
        {HomeSource::tolv_home, "TOLV_HOME"},
        {HomeSource::default_kavrel, "default_kavrel"},
        {HomeSource::legacy_tolv_python, "legacy_tolv_python"},
    };
    // Variables are reported in their own spelling, the default folders by a lower-case word.
    for (const auto& [source, text] : cases) EXPECT_EQ(home_source_text(source), text);
}

TEST(HomeFromEnv, ReadsVariablesInOrderAndTheUserDatabaseForTheProfile) {
    TempDir fake_profile;
    // HOME must not stand in for the profile folder here.
    ScopedEnv home_var("HOME", fake_profile.path().string());
    // Asked for while HOME points at the temporary folder. If the lookup followed HOME, the last
    // case below would find the home inside that folder.
    const auto profile = platform::user_profile_dir();
    ASSERT_TRUE(profile);
    struct Case {
        optional<string> explicit_path, kavrel_home, tolv_home;
        optional<fs::path> expected;  // nullopt: the default under the real profile
        HomeSource source;
    };
    const Case cases[] = {
        {"/o", "/k", "/t", fs::path("/o"), HomeSource::override_path},
        {nullopt, "/k", "/t", fs::path("/k"), HomeSource::kavrel_home},
        {nullopt, "", "/t", fs::path("/t"), HomeSource::tolv_home},
        {nullopt, nullopt, "/t", fs::path("/t"), HomeSource::tolv_home},
        {nullopt, "~/k", nullopt, *profile / "k", HomeSource::kavrel_home},
        {nullopt, nullopt, nullopt, nullopt, HomeSource::default_kavrel},
    };
    for (const auto& c : cases) {
        // An absent value unsets the variable, so settings of the machine running the test cannot
        // leak in. Both objects end with the round and put the old values back.
        ScopedEnv k("KAVREL_HOME", c.kavrel_home);
        ScopedEnv t("TOLV_HOME", c.tolv_home);
        auto home = home_from_env(c.explicit_path);
        ASSERT_TRUE(home);
        if (c.expected) {
            EXPECT_EQ(home->write_path, *c.expected);
            EXPECT_EQ(home->source, c.source);
        } else {
            // The real profile may or may not hold a .kavrel or .tolv-python folder, so the last
            // case compares just the parent and leaves the chosen name and source open.
            EXPECT_EQ(home->write_path.parent_path(),
                      platform::plain_canonical_path(*profile).value());
            EXPECT_NE(home->write_path.parent_path(), fake_profile.path());
        }
    }
}

TEST(HomeLayout, PathBuilders) {
    const fs::path h = "/h";
    // Most of these files live under daemon, but trust.json lies under agent and mcp.json directly
    // in the root. None of them has to exist.
    const std::pair<fs::path, const char*> cases[] = {
        {daemon_dir(h), "/h/daemon"},
        {daemon_lock_path(h), "/h/daemon/daemon.lock"},
        {daemon_token_path(h), "/h/daemon/daemon.token"},
        {daemon_json_path(h), "/h/daemon/daemon.json"},
        {ahp_port_path(h), "/h/daemon/ahp.port"},
        {ahp_token_path(h), "/h/daemon/ahp.token"},
        {ahp_json_path(h), "/h/daemon/ahp.json"},
        {ahp_folder_path(h), "/h/daemon/ahp-folder.json"},
        {workspaces_path(h), "/h/daemon/workspaces.json"},
        {trust_path(h), "/h/agent/trust.json"},
        {mcp_config_path(h), "/h/mcp.json"},
    };
    for (const auto& [built, expected] : cases) EXPECT_EQ(built, fs::path(expected));
}

}  // namespace
}  // namespace kavrel::home
