// The secret store's names, switch and namespace, and its local.env paths with the
// credential store switched off. The paths through a real keyring are in
// secrets_keychain_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "secrets/secret_store.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::secrets {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text_if_any;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// ---------------------------------------------------------------------------------------

struct SwitchCase {
    // An empty optional unsets the variable, which the table keeps apart from setting it to the
    // empty string.
    std::optional<std::string> value;
    bool disabled;
};

// Matching is by exact bytes, with no trimming and no case folding: "true" and "TRUE" both count,
// but "True" does not, and a space on either side of "1" makes it a different word. Whatever is
// not on the list leaves the store on, so a mistyped value does not switch it off.
TEST(KeychainDisabled, OnlyTheExactWordsSwitchTheStoreOff) {
    const std::vector<SwitchCase> cases = {
        {std::nullopt, false}, {"1", true},   {"true", true}, {"TRUE", true},  {"yes", true},
        {"Yes", false},        {" 1", false}, {"1 ", false},  {"True", false}, {"YES", false},
        {"0", false},          {"", false},   {"no", false},  {"\xff", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("KAVREL_DISABLE_KEYCHAIN", c.value);
        // The quotes make stray spaces visible in a failure, and the test on c.value is needed
        // because an empty optional cannot be dereferenced.
        EXPECT_EQ(keychain_disabled(), c.disabled) << (c.value ? "'" + *c.value + "'" : "unset");
    }
}

struct NameCase {
    std::string name;
    std::string expected;  // the trimmed name, or the error text
    // Tells which side of the result `expected` is compared with: the value when true, the error
    // text when false.
    bool ok;
};

// Trimming comes before both checks, and the error quotes the trimmed name: " A-B " is reported as
// A-B. A name of blanks alone trims to nothing and so fails on length, not on its characters.
// Letters outside ASCII are refused, as is a digit in first place, though "_A1" shows digits are
// fine later on.
TEST(ValidateSecretName, TrimsAndChecksLengthAndCharacters) {
    // The longest name allowed. One more "A" makes 129 and is refused, while the same 128 with
    // three spaces around them, 131 in all, still passes.
    const std::string a128(128, 'A');
    const std::vector<NameCase> cases = {
        {"OPENAI_API_KEY", "OPENAI_API_KEY", true},
        {"  OPENAI_API_KEY\t\n", "OPENAI_API_KEY", true},
        {"\u00a0KEY\u3000", "KEY", true},  // Unicode white space is trimmed too
        {"_A1", "_A1", true},
        {a128, a128, true},
        {"  " + a128 + " ", a128, true},  // the limit counts the trimmed name
        {a128 + "A", "environment variable name must be 1..=128 characters", false},
        {"", "environment variable name must be 1..=128 characters", false},
        {" \t ", "environment variable name must be 1..=128 characters", false},
        {"1A", "invalid environment variable name: 1A", false},
        {" A-B ", "invalid environment variable name: A-B", false},
        {"\u00c9", "invalid environment variable name: \u00c9", false},
        {"A B", "invalid environment variable name: A B", false},
    };
    for (const auto& c : cases) {
        auto result = validate_secret_name(c.name);
        // An assertion, because the next line reads either the value or the error according to
        // c.ok; going on after a mismatch would read the side that is not there.
        ASSERT_EQ(result.ok(), c.ok) << "'" << c.name << "'";
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected) << "'" << c.name << "'";
    }
}

// ---------------------------------------------------------------------------------------

class CredentialNamespaceTest : public ::testing::Test {
  protected:
    // HOME points into the temporary folder, so the tests know which folder is the default home.
    // The profile folder itself is made here but not the homes below it; each test creates those
    // it needs.
    void SetUp() override {
        profile_ = root_.path() / "profile";
        fs::create_directories(profile_);
        env_.set("HOME", profile_.string());
        // Unset so that a value from the machine running the tests cannot stand in for HOME, above
        // all in the test that takes HOME away.
        env_.set("USERPROFILE", std::nullopt);
    }

    // Members are destroyed in reverse order, so being declared first keeps the folder in place
    // until env_ is gone.
    TempDir root_;
    fs::path profile_;
    ScopedEnv env_;
};

// Two folder names under the profile give the plain name without a hash. The trailing slash, the
// detour through ".." and the link show that the folder a path leads to is what counts, not its
// spelling.
TEST_F(CredentialNamespaceTest, DefaultAndLegacyHomesSharePlainNamespace) {
    fs::create_directories(profile_ / ".kavrel");
    fs::create_directories(profile_ / ".tolv-python");
    // The file system resolves "sub/../.kavrel" by stepping into sub first, so that folder has to
    // exist.
    fs::create_directories(profile_ / "sub");
    fs::create_directory_symlink(profile_ / ".kavrel", root_.path() / "link-to-default");

    const std::vector<fs::path> plain = {
        profile_ / ".kavrel",        profile_ / ".tolv-python",        profile_ / ".kavrel/",
        profile_ / "sub/../.kavrel", root_.path() / "link-to-default",
    };
    for (const auto& home : plain) EXPECT_EQ(credential_namespace(home), "kavrel") << home;
}

// Neither home is created here, so the match has to work for a path that cannot be fully resolved
// on disk, and the second one must still lose its trailing slash.
TEST_F(CredentialNamespaceTest, DefaultHomeNeedNotExist) {
    EXPECT_EQ(credential_namespace(profile_ / ".kavrel"), "kavrel");
    EXPECT_EQ(credential_namespace(profile_ / ".tolv-python/"), "kavrel");
}

// HOME names a link to the profile while the home is given by its real path. Compared as text,
// root/profile-link/.kavrel and root/profile/.kavrel would differ and the default home would get a
// hash.
TEST_F(CredentialNamespaceTest, ProfileVariableIsCanonicalisedToo) {
    fs::create_directories(profile_ / ".kavrel");
    const fs::path link = root_.path() / "profile-link";
    fs::create_directory_symlink(profile_, link);
    env_.set("HOME", link.string() + "/");
    EXPECT_EQ(credential_namespace(profile_ / ".kavrel"), "kavrel");
}

// Without a profile folder there is nothing to recognise the default home by, so even ".kavrel"
// gets a hashed name. An empty HOME counts as an unset one.
TEST_F(CredentialNamespaceTest, WithoutProfileVariableEveryHomeIsHashed) {
    fs::create_directories(profile_ / ".kavrel");
    for (const std::optional<std::string>& home_value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        env_.set("HOME", home_value);
        // MatchesRegex has to match the whole string, so this also fixes the digest at exactly 64
        // lowercase hex digits.
        EXPECT_THAT(credential_namespace(profile_ / ".kavrel"),
                    ::testing::MatchesRegex("kavrel-[0-9a-f]{64}"));
    }
}

// These namespaces are pinned as constants, so a change to the hashing, or to how bytes that are
// not UTF-8 are replaced, shows up here as a changed name for an unchanged home.
TEST_F(CredentialNamespaceTest, OtherHomesHashTheirPathAsGiven) {
    struct Case {
        fs::path home;
        std::string expected;
    };
    // Digests of the UTF-8 text of the path: "/nonexistent-kavrel/home", the same folder with
    // U+FFFD, and with two U+FFFD (a truncated sequence is one replacement, two stray bytes
    // are two).
    const std::vector<Case> cases = {
        {"/nonexistent-kavrel/home",
         "kavrel-05170a9caf7426ba25fb7ae7553983c08360d2a175ae2aad7709d2b951dc6857"},
        {"/nonexistent-kavrel/\xf0\x9f\x94",
         "kavrel-3a319188db4e6a1087bd469b63e4aede0aaf7f9e720333873c6e95d830d02587"},
        {"/nonexistent-kavrel/\xff\xfe",
         "kavrel-c4ab2269e637938cd92260c95c82bc6da530f4b0d0c1b6c789b60a1a1ba7f5f0"},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_namespace(c.home), c.expected) << c.home;
}

TEST_F(CredentialNamespaceTest, EverySpellingOfOneFolderGivesOneNamespace) {
    const fs::path home = profile_ / "work" / "home";
    fs::create_directories(home);
    fs::create_directory_symlink(home, root_.path() / "home-link");
    // The digest depends on where the temporary folder lies, so it is taken from the plain
    // spelling instead of being written down as a constant.
    const std::string expected = credential_namespace(home);
    EXPECT_THAT(expected, ::testing::MatchesRegex("kavrel-[0-9a-f]{64}"));

    const std::vector<fs::path> spellings = {
        home.string() + "/",
        home / ".",
        profile_ / "work/../work/home",
        root_.path() / "home-link",
    };
    for (const auto& spelling : spellings) EXPECT_EQ(credential_namespace(spelling), expected);
    // The parent folder gets a name of its own.
    EXPECT_NE(credential_namespace(profile_ / "work"), expected);
    // Holding the default home is not the same as being it, so the profile folder does not get the
    // plain name.
    EXPECT_NE(credential_namespace(profile_), "kavrel");
}

// ---------------------------------------------------------------------------------------

// With the credential store switched off, every secret lives in local.env.
class LocalEnvSecretsTest : public ::testing::Test {
  protected:
    // home_ is named but not created, so each test starts without a local.env, and storing a first
    // secret has to make the folder as well.
    void SetUp() override {
        env_.set("KAVREL_DISABLE_KEYCHAIN", "1");
        env_.set("HOME", (root_.path() / "profile").string());
        home_ = root_.path() / "home";
    }

    // Empty when there is no file, so a test can tell "never written" from "written but empty".
    std::optional<std::string> local_env() const { return read_text_if_any(home_ / "local.env"); }

    TempDir root_;
    fs::path home_;
    ScopedEnv env_;
};

struct StoreCase {
    std::string name;
    std::string value;
    std::string result;  // backend, or error text
    // Empty means that the file must not exist after the call.
    std::optional<std::string> local_env;
};

// Names and values are trimmed before they are judged: the line break at the end of "  sk-1 \r\n"
// goes away, while the one inside "a\nb" is refused, and a value of blanks alone is reported as
// empty. Refused rows expect no file, so the checks must come before the first write.
TEST_F(LocalEnvSecretsTest, StoreWritesTrimmedSecretOrRefuses) {
    const std::vector<StoreCase> cases = {
        {"OPENAI_API_KEY", "sk-1", "local_env", "OPENAI_API_KEY=sk-1\n"},
        {"  OPENAI_API_KEY ", "  sk-1 \r\n", "local_env", "OPENAI_API_KEY=sk-1\n"},
        {"K", "a\nb", "secret value must not contain newlines or control characters", std::nullopt},
        {"K", "a\x7f", "secret value must not contain newlines or control characters",
         std::nullopt},
        {"K", "", "secret value cannot be empty", std::nullopt},
        {"K", " \t\n", "secret value cannot be empty", std::nullopt},
        {"1A", "v", "invalid environment variable name: 1A", std::nullopt},
        {std::string(129, 'A'), "v", "environment variable name must be 1..=128 characters",
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Without this the file written by the first rows would still be there when the refused
        // rows expect none. The error_code form reports a failure without throwing.
        fs::remove_all(home_, ec);
        auto stored = store_secret(home_, c.name, c.value);
        EXPECT_EQ(stored.ok() ? *stored : stored.error(), c.result) << "'" << c.value << "'";
        EXPECT_EQ(local_env(), c.local_env) << "'" << c.value << "'";
    }
}

// The entry is found in spite of its "export " prefix and is written back without it. The comment
// line and the neighbours keep their text and order.
TEST_F(LocalEnvSecretsTest, StoreReplacesTheLineInPlaceAndDeleteRemovesIt) {
    fs::create_directories(home_);
    // The entry sits between two others, so appending the new value after B=2 instead of replacing
    // the line would be noticed.
    write_text(home_ / "local.env", "# mine\nA=1\nexport OPENAI_API_KEY=old\nB=2\n");

    auto stored = store_secret(home_, "OPENAI_API_KEY", "new");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, "local_env");
    EXPECT_EQ(local_env(), "# mine\nA=1\nOPENAI_API_KEY=new\nB=2\n");

    // The name is trimmed here too, as it is when storing.
    auto deleted = delete_secret(home_, " OPENAI_API_KEY ");
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(local_env(), "# mine\nA=1\nB=2\n");

    // Nothing left to remove is no error, and leaves the file alone.
    EXPECT_TRUE(delete_secret(home_, "OPENAI_API_KEY").ok());
    EXPECT_EQ(local_env(), "# mine\nA=1\nB=2\n");

    // An absent secret is fine to delete, but a name that could not have been stored is an error.
    auto refused = delete_secret(home_, "A-B");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid environment variable name: A-B");
}

struct StatusCase {
    const char* why;
    std::string name;
    // Empty means no file at all, which is not the same as a file without an entry for the name.
    std::optional<std::string> local_env;
    std::optional<std::string> process_env;  // value of the variable K
    SecretStatus expected;
};

// local.env is asked before the process environment, and a source with a blank value is passed
// over: K="" in the file lets "w" from the environment win, while two spaces in the environment
// count as no value. An invalid name is reported untrimmed and as not found, even though the file
// has a line for it.
TEST_F(LocalEnvSecretsTest, StatusTakesTheFirstSourceWithAValue) {
    const std::vector<StatusCase> cases = {
        {"local.env only", "K", "K=v\n", std::nullopt, {"K", true, "local_env"}},
        {"local.env before env", "K", "K=v\n", "w", {"K", true, "local_env"}},
        {"env only", "K", std::nullopt, "w", {"K", true, "env"}},
        {"quotes only in local.env", "K", "K=\"\"\n", "w", {"K", true, "env"}},
        {"blank env", "K", "K=\n", "  ", {"K", false, "none"}},
        {"nothing anywhere", "K", "OTHER=1\n", std::nullopt, {"K", false, "none"}},
        {"trimmed name", " K ", "K=v\n", std::nullopt, {"K", true, "local_env"}},
        {"invalid name as given", " 1K ", "1K=v\n", std::nullopt, {" 1K ", false, "none"}},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // An empty optional unsets K, so a variable of that name on the machine cannot answer for
        // the row.
        env.set("K", c.process_env);
        std::error_code ec;
        // Clears the previous row's file, which would otherwise answer first in the row that
        // expects "env".
        fs::remove_all(home_, ec);
        if (c.local_env) {
            fs::create_directories(home_);
            write_text(home_ / "local.env", *c.local_env);
        }
        EXPECT_EQ(secret_status(home_, c.name), c.expected) << c.why;
    }
}

// The file decides what is returned, not the list of names: B comes back without being asked for.
// C is only a comment in the file, D is set only in the process, and "1A" is skipped without an
// error, so these three add nothing.
TEST_F(LocalEnvSecretsTest, CollectGivesEveryLocalEnvEntryAndSkipsInvalidNames) {
    fs::create_directories(home_);
    write_text(home_ / "local.env", "A=1\nB='two words'\n# C=3\n");
    ScopedEnv env;
    env.set("D", "from-process");  // the process environment is not collected

    const auto secrets = collect_provider_secrets(home_, {"1A", "C", "D", "A"});
    // Copying into a map makes the comparison independent of the order in which the entries come
    // back.
    const std::map<std::string, std::string> sorted(secrets.begin(), secrets.end());
    const std::map<std::string, std::string> expected = {{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace kavrel::secrets
