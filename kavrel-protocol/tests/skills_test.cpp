// Skills: the front matter of SKILL.md, the scan of one folder and the listing over scopes.

#include "home/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::SkillInfo;

// An expected std::nullopt means the file could not be used at all, while an empty
// SkillFrontMatter means it was read but held no complete block.
struct FrontMatterCase {
    const char* name;
    std::string file;
    std::optional<SkillFrontMatter> expected;
};

TEST(SkillFrontMatter, ReadsNameAndDescription) {
    // The front matter takes 18 bytes, so with this body at_limit is 22 bytes short of the maximum
    // and the padding adds exactly those 22. The 40 must stay above the length of the front
    // matter, or the unsigned subtraction in the next step would wrap.
    const std::string big_body(kMaxSkillFileBytes - 40, 'x');
    const std::string at_limit = "---\nname: big\n---\n" + big_body;
    const std::string padded = at_limit + std::string(kMaxSkillFileBytes - at_limit.size(), 'y');
    const FrontMatterCase cases[] = {
        {"plain", "---\nname: review\ndescription: Reviews code\n---\nbody",
         SkillFrontMatter{"review", "Reviews code"}},
        {"key in any case, value in double quotes", "---\nName: \"Quoted\"\nDESCRIPTION: 'd'\n---",
         SkillFrontMatter{"Quoted", "d"}},
        {"unmatched quotes stay", "---\nname: \"half\n---", SkillFrontMatter{"\"half", ""}},
        {"the last non-empty value counts",
         "---\ndescription: first\ndescription: second\ndescription:\ndescription: \"\"\n---",
         SkillFrontMatter{std::nullopt, "second"}},
        {"byte-order marks before the opening line", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: bom\n---",
         SkillFrontMatter{"bom", ""}},
        {"CRLF lines and blanks around keys", "---\r\n\r\n  name  :  crlf  \r\n---\r\n",
         SkillFrontMatter{"crlf", ""}},
        {"only the first colon splits", "---\ndescription: a: b\n---",
         SkillFrontMatter{std::nullopt, "a: b"}},
        {"lines without a colon and other keys are ignored",
         "---\njust text\nversion: 2\nname: n\n---", SkillFrontMatter{"n", ""}},
        {"nothing after the block is read", "---\nname: a\n---\nname: b\n",
         SkillFrontMatter{"a", ""}},
        {"the rest of the opening line is not checked", "---yaml\nname: a\n---",
         SkillFrontMatter{"a", ""}},
        {"no opening line", "name: a\n---\n", SkillFrontMatter{}},
        {"no closing line", "---\nname: a\n", SkillFrontMatter{}},
        {"opening line not at the start", "\n---\nname: a\n---", SkillFrontMatter{}},
        {"too short", "--", SkillFrontMatter{}},
        {"empty file", "", SkillFrontMatter{}},
        {"exactly the largest size", padded, SkillFrontMatter{"big", ""}},
        {"one byte larger", padded + "z", std::nullopt},
        {"not UTF-8", "---\nname: \xff\n---", std::nullopt},
    };
    // The two size cases test the boundary only if this holds, so the test stops here otherwise.
    ASSERT_EQ(padded.size(), kMaxSkillFileBytes);
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "SKILL.md", c.file);
        EXPECT_EQ(parse_skill_front_matter(dir / "SKILL.md"), c.expected) << c.name;
    }
    TempDir dir;
    // A missing file gives the same answer as one that is too large or not UTF-8.
    EXPECT_EQ(parse_skill_front_matter(dir / "missing.md"), std::nullopt);
}

// Renders one line per skill, in the order given, as name|description|path|source|on or off. The
// root is cut from the path because a temporary folder's location varies; a path outside the root
// stays whole.
std::string listed(const std::vector<SkillInfo>& skills, const fs::path& root) {
    std::string out;
    for (const SkillInfo& s : skills) {
        std::string path = s.path;
        const std::string prefix = root.string() + "/";
        if (path.starts_with(prefix)) path = path.substr(prefix.size());
        out += s.name + "|" + s.description + "|" + path + "|" + s.source + "|" +
               (s.enabled ? "on" : "off") + "\n";
    }
    return out;
}

void skill(const fs::path& folder, const std::string& front) {
    write_text(folder / "SKILL.md", front);
}

std::string named(const std::string& name, const std::string& description = "") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n";
}

TEST(SkillScan, FolderItselfThenSubfoldersInNameOrder) {
    TempDir root;
    const fs::path folder = root / "skills";
    skill(folder, named("top"));
    // Without a name in the front matter the skill is called after its folder, here "b".
    skill(folder / "b", "no front matter");
    skill(folder / "a", named("same", "from a"));
    // Subfolders are taken in name order and a later one replaces an earlier one, so "from c" wins
    // over "from a".
    skill(folder / "c", named("same", "from c"));
    skill(folder / "d" / "deeper", named("too-deep"));  // only one level is searched
    fs::create_directories(folder / "e" / "SKILL.md");  // not a regular file
    // One byte over the limit removes the skill altogether; it does not fall back to the folder
    // name "f".
    write_text(folder / "f" / "SKILL.md", std::string(kMaxSkillFileBytes + 1, 'x'));
    write_text(folder / "loose.md", named("loose"));
    write_text(root / "elsewhere.md", named("linked"));
    fs::create_directories(folder / "g");
    fs::create_symlink(root / "elsewhere.md", folder / "g" / "SKILL.md");  // links are followed

    std::map<std::string, SkillInfo> skills;
    // Disabled names match by exact case: "top" is switched off but still listed, while "Same"
    // leaves "same" on.
    scan_skill_dir(folder, "user", {"top", "Same"}, skills);
    std::vector<SkillInfo> list;
    for (auto& [name, info] : skills) list.push_back(info);
    // The map orders by name, so this list does not show the scan order. The linked skill keeps
    // the path of the link, not that of its target.
    EXPECT_EQ(listed(list, root.path()),
              "b||skills/b/SKILL.md|user|on\n"
              "linked||skills/g/SKILL.md|user|on\n"
              "same|from c|skills/c/SKILL.md|user|on\n"
              "top||skills/SKILL.md|user|off\n");

    std::map<std::string, SkillInfo> none;
    // A folder that is missing, or that is really a file, adds nothing and raises no error.
    scan_skill_dir(root / "missing", "user", {}, none);
    write_text(root / "plain-file", "x");
    scan_skill_dir(root / "plain-file", "user", {}, none);
    EXPECT_TRUE(none.empty());
}

TEST(SkillScan, FallbackNames) {
    TempDir root;
    skill(root / "own", "no front matter");
    // The byte \xff is not valid UTF-8. In both the fallback name and the path it becomes U+FFFD,
    // whose UTF-8 form is EF BF BD.
    skill(root / "own" / "sub\xff", "---\n---\n");
    std::map<std::string, SkillInfo> skills;
    scan_skill_dir(root / "own", "project", {}, skills);
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills.at("own").path, (root / "own" / "SKILL.md").string());
    EXPECT_EQ(skills.at("sub\xEF\xBF\xBD").path,
              (root / "own").string() + "/sub\xEF\xBF\xBD/SKILL.md");

    // A subfolder's skill replaces the folder's own of the same name.
    skill(root / "dup", named("same", "own"));
    skill(root / "dup" / "z", named("same", "sub"));
    std::map<std::string, SkillInfo> replaced;
    scan_skill_dir(root / "dup", "user", {}, replaced);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced.at("same").description, "sub");

    TempDir bad;
    skill(bad / "x\xfe", "no front matter");
    std::map<std::string, SkillInfo> invalid;
    scan_skill_dir(bad / "x\xfe", "user", {}, invalid);
    ASSERT_EQ(invalid.size(), 1u);
    // When the scanned folder itself has an invalid name, the fallback is the fixed word "skill",
    // unlike a subfolder, where the bad byte is replaced.
    EXPECT_EQ(invalid.begin()->first, "skill");
}

// A home, a project, a built-in folder and a profile folder side by side.
class SkillList : public ::testing::Test {
  protected:
    fs::path home() const { return root_ / "home"; }
    fs::path project() const { return root_ / "project"; }
    fs::path builtin() const { return root_ / "builtin"; }
    fs::path profile() const { return root_ / "profile"; }
    // A test may call this again between listings; the next list() follows the new text.
    void agent_toml(const std::string& text) { write_text(home() / "agent.toml", text); }

    // Turning a flag off passes std::nullopt for that folder, even though it may exist on disk.
    // The home and profile folders are passed in both cases.
    std::string list(bool with_project = true, bool with_builtin = true) {
        return listed(
            list_skills(home(), with_project ? std::optional(project()) : std::nullopt,
                        with_builtin ? std::optional(builtin()) : std::nullopt, profile()),
            root_.path());
    }

    TempDir root_;
};

TEST_F(SkillList, DefaultFoldersAndScopes) {
    skill(builtin() / "review", named("review", "built in"));
    skill(builtin() / "lint", named("lint"));
    // It shares its name with a built-in skill, and the user's one wins, so "mine" is listed and
    // "built in" is not.
    skill(home() / "skills" / "review", named("review", "mine"));
    skill(project() / ".tolv" / "skills" / "deploy", named("deploy"));
    // By default a project is searched under .tolv/skills, so this folder is never listed.
    skill(project() / "skills" / "ignored", named("ignored"));

    EXPECT_EQ(list(),
              "deploy||project/.tolv/skills/deploy/SKILL.md|project|on\n"
              "lint||builtin/lint/SKILL.md|builtin|on\n"
              "review|mine|home/skills/review/SKILL.md|user|on\n");
    EXPECT_EQ(list(false, true),
              "lint||builtin/lint/SKILL.md|builtin|on\n"
              "review|mine|home/skills/review/SKILL.md|user|on\n");
    EXPECT_EQ(list(false, false), "review|mine|home/skills/review/SKILL.md|user|on\n");

    // Dropping the built-in folder removes "lint". A disabled skill stays in the list as off, and
    // "REVIEW" does not match "review".
    agent_toml("[skills]\ninclude_builtin = false\ndisabled = [\"deploy\", \"REVIEW\"]\n");
    EXPECT_EQ(list(),
              "deploy||project/.tolv/skills/deploy/SKILL.md|project|off\n"
              "review|mine|home/skills/review/SKILL.md|user|on\n");
}

TEST_F(SkillList, ConfiguredPaths) {
    skill(profile() / "mine" / "a", named("a", "profile"));
    skill(project() / "rel" / "a", named("a", "project"));
    skill(project() / "rel" / "b", named("b"));
    skill(root_ / "abs" / "B", named("B"));
    // Configured paths replace the default folders instead of adding to them, so this skill
    // appears in none of the listings below.
    skill(home() / "skills" / "unused", named("unused"));

    // Later entries replace earlier ones; blank entries and non-texts are skipped.
    agent_toml("[skills]\npaths = [\"rel\", \"  \", 3, \" ~/mine \", \"" +
               (root_ / "abs").string() + "\"]\n");
    // A relative entry starts at the project and counts as project scope, while ~ stands for the
    // profile folder and counts as user scope. The blanks around " ~/mine " are trimmed, and as it
    // comes after "rel", its "a" wins. "B" and "b" are separate skills.
    EXPECT_EQ(list(),
              "B||abs/B/SKILL.md|user|on\n"
              "a|profile|profile/mine/a/SKILL.md|user|on\n"
              "b||project/rel/b/SKILL.md|project|on\n");
    // Without a project the relative entry has no base and is skipped, so "b" disappears.
    EXPECT_EQ(list(false),
              "B||abs/B/SKILL.md|user|on\n"
              "a|profile|profile/mine/a/SKILL.md|user|on\n");

    // With the order reversed the project's "a" now comes last and wins.
    agent_toml("[skills]\npaths = [\"~/mine\", \"rel\"]\n");
    EXPECT_EQ(list(),
              "a|project|project/rel/a/SKILL.md|project|on\n"
              "b||project/rel/b/SKILL.md|project|on\n");

    // The older name of the key.
    agent_toml("[skills]\ndirs = [\"~/mine\"]\n");
    EXPECT_EQ(list(), "a|profile|profile/mine/a/SKILL.md|user|on\n");
}

TEST_F(SkillList, SortedByNameBytes) {
    skill(home() / "skills" / "1", named("beta"));
    skill(home() / "skills" / "2", named("Beta"));
    skill(home() / "skills" / "3", named("alpha"));
    // This is "été" in UTF-8. The letter t is not a hex digit, so it ends the escape before it; a
    // letter from a to f there would be read as part of the escape.
    skill(home() / "skills" / "4", named("\xC3\xA9t\xC3\xA9"));
    // Bytes compare as unsigned: B is 0x42, a is 0x61, b is 0x62 and the accented letter starts
    // with 0xC3. The folders are numbered in another order, so folder order cannot produce this
    // result.
    EXPECT_EQ(list(),
              "Beta||home/skills/2/SKILL.md|user|on\n"
              "alpha||home/skills/3/SKILL.md|user|on\n"
              "beta||home/skills/1/SKILL.md|user|on\n"
              "\xC3\xA9t\xC3\xA9||home/skills/4/SKILL.md|user|on\n");
}

TEST_F(SkillList, AMalformedAgentTomlUsesTheDefaults) {
    skill(builtin() / "x", named("x"));
    skill(home() / "skills" / "y", named("y"));
    // The bracket is never closed, so the whole file is ignored, including the valid line after
    // it. That is why the built-in "x" is still listed.
    agent_toml("[skills\ninclude_builtin = false\n");
    EXPECT_EQ(list(),
              "x||builtin/x/SKILL.md|builtin|on\n"
              "y||home/skills/y/SKILL.md|user|on\n");
}

}  // namespace
}  // namespace kavrel::home
