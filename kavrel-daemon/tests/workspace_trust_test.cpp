// Project trust: the fingerprint of a project's agent resources, trust.json, and the gate the
// git operations pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/hang_limit.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "workspace/fingerprint.h"
#include "workspace/folder_paths.h"
#include "workspace/trust_store.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::canonical_text;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// sha256("tolv-python project trust v1\n"): a project without agent resources.
constexpr std::string_view kNoResources =
    "sha256:1b495c26019ccedacd8091daae4a548e3b36769be0a285a8279a7149fcffbe16";

class TrustTest : public ::testing::Test {
  protected:
    fs::path project(const std::string& name = "proj") {
        const fs::path path = scratch / name;
        fs::create_directories(path);
        return path;
    }
    fs::path trust_file() const { return home.path() / "agent" / "trust.json"; }
    std::string fingerprint_of(const fs::path& path) {
        auto fingerprint = project_fingerprint(home.path(), path);
        return fingerprint ? fingerprint->fingerprint : "cannot be fingerprinted";
    }
    // The call in a child process that is killed if it hangs; its exit code.
    template <class F>
    int bounded(F&& body) {
        return kavrel::testing::run_in_child([&] {
            ::alarm(static_cast<unsigned>(kavrel::testing::kHangLimit.count()));
            return body();
        });
    }

    TempDir home;
    TempDir scratch;
};

TEST_F(TrustTest, FingerprintsAreGoldenValues) {
    const fs::path bare = project("bare");
    EXPECT_EQ(fingerprint_of(bare), kNoResources);
    EXPECT_TRUE(project_fingerprint(home.path(), bare)->resources.empty());

    const fs::path prompt = project("prompt");
    write_text(prompt / ".tolv" / "SYSTEM.md", "be careful\n");
    EXPECT_EQ(fingerprint_of(prompt),
              "sha256:4969f9dc3fa0d51078752ea655780e2ef1a724912ea2c812f1bff0d9bf3ea3ed");

    // Escapes in file names, a package folder, and files that never count.
    const fs::path rich = project("rich");
    write_text(rich / ".tolv" / "SYSTEM.md", "be careful\n");
    const fs::path extensions = rich / ".tolv-python" / "extensions";
    write_text(extensions / "a.py", "x\n");
    write_text(extensions / "pkg" / "__init__.py", "");
    write_text(extensions / "\xc3\xa9\t\"q.py", "y");
    write_text(extensions / "__pycache__" / "a.cpython.pyc", "cache");
    write_text(extensions / ".git" / "HEAD", "ref");
    auto fingerprint = project_fingerprint(home.path(), rich);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->fingerprint,
              "sha256:f2e0370c86f314d8c8b03d6c87adb9ce382b8beaf69a19d3a9d6a4c2994c9fa4");
    EXPECT_EQ(fingerprint->resources,
              (std::vector<std::string>{"extensions: .tolv-python/extensions",
                                        "prompt: .tolv/SYSTEM.md"}));
}

TEST_F(TrustTest, TheJsonLiteralOfTheDigestIsAscii) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"plain/path", "\"plain/path\""},
        {"\xc3\xa9", "\"\\u00e9\""},
        {"\t\b\f\n\r", "\"\\t\\b\\f\\n\\r\""},
        {"\x0b\x01", "\"\\u000b\\u0001\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\x7f", "\"\x7f\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},  // a surrogate pair
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_json_literal(c.text), c.literal) << c.text;
}

TEST_F(TrustTest, WhatCountsAsAResource) {
    const fs::path root = project();
    // Files an extensions folder holds that do not make it a resource.
    write_text(root / ".tolv-python" / "extensions" / "_private.py", "");
    write_text(root / ".tolv-python" / "extensions" / "notes.txt", "");
    write_text(root / ".tolv-python" / "workflows" / ".py", "");
    EXPECT_EQ(fingerprint_of(root), kNoResources);
    write_text(root / ".tolv-python" / "workflows" / "flow.py", "");
    EXPECT_EQ(project_fingerprint(home.path(), root)->resources,
              (std::vector<std::string>{"workflows: .tolv-python/workflows"}));

    // A custom prompt in agent.toml takes SYSTEM.md out; skill paths name folders of the
    // project, and those outside it never count.
    write_text(root / ".tolv" / "SYSTEM.md", "s");
    write_text(root / ".tolv" / "APPEND_SYSTEM.md", "a");
    write_text(root / "skills" / "one" / "SKILL.md", "k");
    write_text(
        home.path() / "agent.toml",
        "[prompt]\ncustom_system_prompt = \"mine\"\nappend_system_prompt = \"  \"\n"
        "[skills]\npaths = [\"skills\", \"/abs\", \"~/x\", \"C:x\", \"missing\", 3, \"skills\"]\n"
        "dirs = [\"ignored\"]\n");
    EXPECT_EQ(project_fingerprint(home.path(), root)->resources,
              (std::vector<std::string>{"workflows: .tolv-python/workflows",
                                        "prompt: .tolv/APPEND_SYSTEM.md", "skills: skills",
                                        "skills: skills"}));
}

TEST_F(TrustTest, AChangeToAnAgentResourceLapsesTrust) {
    const fs::path root = project();
    const fs::path extensions = root / ".tolv-python" / "extensions";
    write_text(extensions / "tool.py", "v1");
    ASSERT_TRUE(set_trust_blocking(home.path(), root, true));
    EXPECT_TRUE(is_trusted(home.path(), root));
    ASSERT_TRUE(trusted_root_blocking(home.path(), root));

    // Edit, add, delete: each lapses trust until it is granted again.
    const std::vector<std::function<void()>> changes = {
        [&] { write_text(extensions / "tool.py", "v2"); },
        [&] { write_text(extensions / "sub" / "more.txt", "new"); },
        [&] { fs::remove(extensions / "sub" / "more.txt"); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        EXPECT_FALSE(is_trusted(home.path(), root)) << i;
        auto gate = trusted_root_blocking(home.path(), root);
        ASSERT_FALSE(gate) << i;
        EXPECT_EQ(gate.error(), WorkspaceError::not_trusted(root.string())) << i;
        ASSERT_TRUE(set_trust_blocking(home.path(), root, true)) << i;
        EXPECT_TRUE(is_trusted(home.path(), root)) << i;
    }
    // Files in cache and git folders do not count.
    write_text(extensions / "__pycache__" / "tool.pyc", "cache");
    EXPECT_TRUE(is_trusted(home.path(), root));
}

TEST_F(TrustTest, AFifoOrALinkLoopNeitherHangsNorCrashes) {
    const fs::path fifo_project = project("fifo");
    const fs::path extensions = fifo_project / ".tolv-python" / "extensions";
    write_text(extensions / "tool.py", "v1");
    ASSERT_TRUE(set_trust_blocking(home.path(), fifo_project, true));
    ASSERT_EQ(::mkfifo((extensions / "pipe.py").c_str(), 0600), 0);
    // Opening the FIFO would wait for a writer forever: the child would be killed.
    EXPECT_EQ(bounded([&] { return is_trusted(home.path(), fifo_project) ? 1 : 0; }), 0);
    EXPECT_EQ(bounded([&] {
                  auto set = set_trust_blocking(home.path(), fifo_project, true);
                  return !set && set.error() == WorkspaceError::invalid_argument(
                                                    std::string(kCannotFingerprint))
                             ? 0
                             : 1;
              }),
              0);
    // A FIFO in place of the prompt file is no prompt file.
    const fs::path prompt = project("fifo-prompt");
    fs::create_directories(prompt / ".tolv");
    ASSERT_EQ(::mkfifo((prompt / ".tolv" / "SYSTEM.md").c_str(), 0600), 0);
    EXPECT_EQ(bounded([&] { return fingerprint_of(prompt) == kNoResources ? 0 : 1; }), 0);

    // A link back to a folder above is skipped; a link that leads to itself makes the project
    // one that cannot be fingerprinted.
    const fs::path loop = project("loop");
    const fs::path skills = loop / "skills";
    write_text(skills / "a" / "SKILL.md", "k");
    fs::create_directory_symlink(skills, skills / "a" / "up");
    write_text(home.path() / "agent.toml", "[skills]\npaths = [\"skills\"]\n");
    EXPECT_EQ(bounded([&] { return project_fingerprint(home.path(), loop) ? 0 : 1; }), 0);
    fs::create_symlink(skills / "self", skills / "self");
    EXPECT_EQ(bounded([&] { return project_fingerprint(home.path(), loop) ? 1 : 0; }), 0);
}

TEST_F(TrustTest, BudgetsBoundTheFingerprint) {
    const fs::path root = project();
    const fs::path extensions = root / ".tolv-python" / "extensions";
    write_text(extensions / "tool.py", "");
    // 2000 counted entries pass: the folder entry, tool.py and 1998 more.
    fs::create_directories(extensions / "many");
    for (int i = 0; i < 1998; ++i) write_text(extensions / "many" / std::to_string(i), "");
    EXPECT_TRUE(project_fingerprint(home.path(), root));
    write_text(extensions / "many" / "one-more", "");
    EXPECT_FALSE(project_fingerprint(home.path(), root));
    fs::remove_all(extensions / "many");

    // 64 MiB of content pass, one byte more does not.
    write_text(extensions / "big", std::string(67108864, 'x'));
    EXPECT_TRUE(project_fingerprint(home.path(), root));
    write_text(extensions / "tool.py", "y");
    EXPECT_FALSE(project_fingerprint(home.path(), root));
}

TEST_F(TrustTest, TrustJsonIsWrittenByteExact) {
    const fs::path root = project();
    const std::string key = canonical_text(root);
    ASSERT_TRUE(set_trust_blocking(home.path(), root, true));
    const std::string written = read_text(trust_file());
    const std::string marker = "\"trusted_at\": \"";
    const std::size_t at = written.find(marker);
    ASSERT_NE(at, std::string::npos) << written;
    const std::string stamp = written.substr(
        at + marker.size(), written.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(written, "{\n  \"version\": 1,\n  \"projects\": {\n    \"" + key +
                           "\": {\n      \"fingerprint\": \"" + std::string(kNoResources) +
                           "\",\n      \"trusted_at\": \"" + stamp +
                           "\",\n      \"resources\": [\n        \"git\",\n        \"worktree\"\n"
                           "      ]\n    }\n  }\n}");
    EXPECT_EQ(kavrel::testing::mode_of(trust_file()) & 0777, 0600u);

    // Revoking an entry nobody wrote still writes the file; unknown entries stay as they were.
    write_text(
        trust_file(),
        R"({"version":1,"extra":true,"projects":{"/z":[1],"/a":{"fingerprint":"x","k":2}}})");
    ASSERT_TRUE(set_trust_blocking(home.path(), root, false));
    EXPECT_EQ(read_text(trust_file()),
              "{\n  \"version\": 1,\n  \"projects\": {\n    \"/a\": {\n      \"fingerprint\": "
              "\"x\",\n      \"k\": 2\n    },\n    \"/z\": [\n      1\n    ]\n  }\n}");
    fs::remove(trust_file());
    ASSERT_TRUE(set_trust_blocking(home.path(), root, false));
    EXPECT_EQ(read_text(trust_file()), "{\n  \"version\": 1,\n  \"projects\": {}\n}");
}

TEST_F(TrustTest, PathKeysKeepLetterCaseOnLinux) {
    const fs::path upper = project("Proj");
    const fs::path lower = project("proj");
    ASSERT_TRUE(set_trust_blocking(home.path(), upper, true));
    EXPECT_TRUE(is_trusted(home.path(), upper));
    EXPECT_FALSE(is_trusted(home.path(), lower));
    // Another spelling of the same folder is the same project.
    EXPECT_TRUE(is_trusted(home.path(), upper / "." / ".." / "Proj"));
    // Revoking one leaves the other.
    ASSERT_TRUE(set_trust_blocking(home.path(), lower, true));
    ASSERT_TRUE(set_trust_blocking(home.path(), upper, false));
    EXPECT_FALSE(is_trusted(home.path(), upper));
    EXPECT_TRUE(is_trusted(home.path(), lower));
}

TEST_F(TrustTest, NamesThatAreNotUtf8KeepKeysOfTheirOwn) {
    const fs::path ff = project("nu/\xff");
    const fs::path fe = project("nu/\xfe");
    ASSERT_TRUE(set_trust_blocking(home.path(), ff, true));
    EXPECT_TRUE(is_trusted(home.path(), ff));
    EXPECT_FALSE(is_trusted(home.path(), fe)) << "never trusted";
    EXPECT_EQ(trusted_root_blocking(home.path(), fe).error(),
              WorkspaceError::not_trusted(path_text(fe)));
    fs::create_directory(ff / "src");
    fs::create_directory(fe / "src");
    EXPECT_EQ(find_trusted_project(home.path(), ff / "src"), ff);
    EXPECT_EQ(find_trusted_project(home.path(), fe / "src"), std::nullopt);

    // The file stays UTF-8 JSON that names the folder's bytes.
    const TrustFile file = read_trust_file(trust_file());
    ASSERT_EQ(file.outcome, TrustFile::Outcome::loaded);
    ASSERT_EQ(file.projects.size(), 1u);
    const std::string& key = file.projects.begin()->first;
    EXPECT_TRUE(key.starts_with("file:///") && key.ends_with("/nu/%FF")) << key;

    // Each is granted and revoked by itself.
    ASSERT_TRUE(set_trust_blocking(home.path(), fe, true));
    ASSERT_TRUE(set_trust_blocking(home.path(), ff, false));
    EXPECT_FALSE(is_trusted(home.path(), ff));
    EXPECT_TRUE(is_trusted(home.path(), fe));

    // A key with U+FFFD in place of the bytes cannot tell which folder it meant: it names
    // neither, only a folder of that very name.
    write_text(trust_file(), R"({"version":1,"projects":{")" + canonical_text(scratch.path()) +
                                 "/nu/\ufffd\":{\"fingerprint\":\"" + std::string(kNoResources) +
                                 "\"}}}");
    EXPECT_FALSE(is_trusted(home.path(), ff));
    EXPECT_FALSE(is_trusted(home.path(), fe));
    EXPECT_TRUE(is_trusted(home.path(), project("nu/\xef\xbf\xbd")));
}

TEST(StoredFolderKeys, EveryFolderHasItsOwnAndGetsItBack) {
    const struct {
        std::string folder;
        std::string key;
    } cases[] = {
        {"/w/proj", "/w/proj"},
        {"/w/caf\xc3\xa9 & co%", "/w/caf\xc3\xa9 & co%"},  // UTF-8: as every key so far
        {"/w/nu/\xff", "file:///w/nu/%FF"},
        {"/w/nu/\xfe", "file:///w/nu/%FE"},
        {"/w/a b%\xc3\xa9\xc3/x", "file:///w/a%20b%25\xc3\xa9%C3/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_folder_key(fs::path(c.folder)), c.key) << c.folder;
        EXPECT_EQ(folder_of_stored_key(c.key).native(), c.folder) << c.key;
    }
    // Keys no grant writes that way are their own text.
    for (const std::string key :
         {"file:///w/proj", "file:///w/%zz\xff", "file://nu/%FF", "/w/%FF"}) {
        EXPECT_EQ(folder_of_stored_key(key).native(), key);
    }
}

TEST_F(TrustTest, ACorruptFileIsKeptAsideAndAnUnreadableOneIsNeverReplaced) {
    const fs::path root = project();
    const std::string corrupt[] = {
        "not json",
        R"({"version":2,"projects":{}})",
        R"({"version":1.0,"projects":{}})",
        R"({"projects":{}})",
        R"({"version":1,"projects":[]})",
        R"([1])",
        "{\"version\":1,\"projects\":{\"\xff\":{}}}",
    };
    for (const std::string& text : corrupt) {
        ASSERT_TRUE(set_trust_blocking(home.path(), root, true)) << text;
        write_text(trust_file(), text);
        EXPECT_FALSE(is_trusted(home.path(), root)) << text;
        ASSERT_TRUE(set_trust_blocking(home.path(), root, true)) << text;
        EXPECT_EQ(read_text(fs::path(trust_file()) += ".corrupt"), text);
        EXPECT_TRUE(is_trusted(home.path(), root)) << text;
    }

    // A file that cannot be read fails the change and stays as it is.
    fs::remove(trust_file());
    fs::create_symlink("trust.json", trust_file());  // a link to itself: ELOOP on every read
    EXPECT_FALSE(is_trusted(home.path(), root));
    auto set = set_trust_blocking(home.path(), root, true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, WorkspaceError::Kind::io);
    EXPECT_EQ(set.error().text, "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(trust_file()));
}

TEST_F(TrustTest, SixteenConcurrentGrantsLoseNothing) {
    // Without the change lock, a grant written from a stale read drops those made in between.
    constexpr int kThreads = 16;
    constexpr int kEach = 5;
    std::vector<fs::path> roots;
    for (int i = 0; i < kThreads * kEach; ++i) roots.push_back(project("p" + std::to_string(i)));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                EXPECT_TRUE(set_trust_blocking(home.path(), roots[i], true));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const fs::path& root : roots) EXPECT_TRUE(is_trusted(home.path(), root)) << root;
}

TEST_F(TrustTest, TheGateAndTheNearestTrustedProject) {
    const fs::path root = project();
    const fs::path sub = root / "src" / "deep";
    fs::create_directories(sub);
    ASSERT_TRUE(set_trust_blocking(home.path(), root, true));
    EXPECT_FALSE(is_trusted(home.path(), sub));
    EXPECT_EQ(find_trusted_project(home.path(), sub), root);
    EXPECT_EQ(find_trusted_project(home.path(), scratch.path()), std::nullopt);

    auto gate = trusted_root_blocking(home.path(), root / ".");
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->string(), canonical_text(root));
    // Trust first: a trusted folder that is gone is missing, any other is untrusted.
    fs::remove_all(root);
    EXPECT_EQ(trusted_root_blocking(home.path(), root).error(),
              WorkspaceError::path_missing(root.string()));
    EXPECT_EQ(trusted_root_blocking(home.path(), sub).error(),
              WorkspaceError::not_trusted(sub.string()));
    EXPECT_EQ(set_trust_blocking(home.path(), root, true).error(),
              WorkspaceError::path_missing(root.string()));
}

}  // namespace
}  // namespace kavrel::daemon
