#pragma once

// Skills: folders that hold a SKILL.md whose front matter names and describes the skill.
// Listing reports nothing: a folder that cannot be read contributes no skills, and an unusable
// SKILL.md (too large, unreadable, not UTF-8) is no skill.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/config_documents.h"

namespace kavrel::home {

// A SKILL.md larger than this is not read.
inline constexpr std::uintmax_t kMaxSkillFileBytes = 262144;

struct SkillFrontMatter {
    std::optional<std::string> name;
    std::string description;

    bool operator==(const SkillFrontMatter&) const = default;
};

// The name and description of a SKILL.md; nothing when the file cannot be examined or read as
// UTF-8, or is too large. A file without front matter gives no name and an empty description.
std::optional<SkillFrontMatter> parse_skill_front_matter(const std::filesystem::path& path);

// Adds the skill of `folder`'s own SKILL.md, then those of its subfolders in name order, to
// `skills` under their names; a later one replaces an earlier one of the same name.
void scan_skill_dir(const std::filesystem::path& folder, std::string_view scope,
                    const std::set<std::string>& disabled,
                    std::map<std::string, wire::SkillInfo>& skills);

// The skills of the built-in folder (when agent.toml's skills settings include it), of the
// configured folders (by default the home's skills folder and the project's ".tolv/skills"),
// sorted by name. Configured folders beginning with "~" expand against the user's profile.
std::vector<wire::SkillInfo> list_skills(const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project,
                                         const std::optional<std::filesystem::path>& builtin);

// The same with the profile folder given, absent when there is none.
std::vector<wire::SkillInfo> list_skills(const std::filesystem::path& home,
                                         const std::optional<std::filesystem::path>& project,
                                         const std::optional<std::filesystem::path>& builtin,
                                         const std::optional<std::filesystem::path>& user_home);

}  // namespace kavrel::home
