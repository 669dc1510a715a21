/*
 * Collects skills by looking for a SKILL.md in given folders and their direct subfolders and
 * reading a name and description from its front matter. list_skills reads the settings, then scans
 * one folder after another into a single map keyed by skill name. A later scan replaces an entry
 * of the same name, so the order of the scans decides which skill wins, with the built-in folder
 * first and therefore weakest. A disabled skill stays in the list with its flag cleared.
 */
#include "home/skills.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "home/agent_config.h"
#include "home/home.h"
#include "home/local_env.h"
#include "platform/file.h"
#include "platform/user_profile.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using wire::SkillInfo;

constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The folder's last component; "skill" when it has none or it is not UTF-8.
std::string folder_name(const fs::path& folder) {
    std::string last;
    // The root is left out and a trailing slash gives an empty last part, so /x/skills/ gives
    // skills and / alone gives the fallback.
    for (const fs::path& part : folder.relative_path()) {
        if (!part.empty()) last = part.native();
    }
    if (last.empty() || !text::utf8::is_valid(last)) return "skill";
    return last;
}

void add_skill(const fs::path& skill_file, std::string fallback_name, std::string_view scope,
               const std::set<std::string>& disabled, std::map<std::string, SkillInfo>& skills) {
    std::error_code ec;
    if (!fs::is_regular_file(skill_file, ec)) return;
    auto front = parse_skill_front_matter(skill_file);
    if (!front) return;
    SkillInfo info;
    info.name = front->name ? std::move(*front->name) : std::move(fallback_name);
    info.description = std::move(front->description);
    info.path = text::utf8::replace_invalid(skill_file.native());
    info.source = std::string(scope);
    // The test uses the final name, so a skill renamed by its front matter is disabled under that
    // name, not under its folder's.
    info.enabled = !disabled.contains(info.name);
    std::string key = info.name;
    skills.insert_or_assign(std::move(key), std::move(info));
}

}  // namespace

std::optional<SkillFrontMatter> parse_skill_front_matter(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // The size is tested before the read to keep a huge file out of memory, and again after it
    // because the file can grow in between.
    if (ec || size > kMaxSkillFileBytes) return std::nullopt;
    auto content = platform::read_whole_file(path);
    if (!content || content->size() > kMaxSkillFileBytes || !text::utf8::is_valid(*content)) {
        return std::nullopt;
    }
    std::string_view text = *content;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    SkillFrontMatter out;
    if (!text.starts_with("---")) return out;
    std::size_t start = 3;
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    // For the three lines ---, name: a and ---, start is 4 and end is 11, which leaves the block
    // name: a. Without a closing line the file counts as having no front matter.
    const std::size_t end = text.find("\n---", start);
    if (end == std::string_view::npos) return out;

    std::string_view block = text.substr(start, end - start);
    while (!block.empty()) {
        const std::size_t cut = block.find('\n');
        std::string_view line = block.substr(0, cut);
        block = cut == std::string_view::npos ? std::string_view() : block.substr(cut + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_white_space(line);
        // The first colon splits the line, so description: a: b gives a: b. An empty value is
        // passed over, and a repeated key keeps its last non-empty value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = text::ascii_lower(text::trim_white_space(line.substr(0, colon)));
        const std::string_view value =
            strip_matching_quotes(text::trim_white_space(line.substr(colon + 1)));
        if (value.empty()) continue;
        if (key == "name") {
            out.name = std::string(value);
        } else if (key == "description") {
            out.description = std::string(value);
        }
    }
    return out;
}

void scan_skill_dir(const fs::path& folder, std::string_view scope,
                    const std::set<std::string>& disabled,
                    std::map<std::string, SkillInfo>& skills) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    add_skill(folder / kSkillFile, folder_name(folder), scope, disabled, skills);

    // The subfolders are gathered before the first is added, so a listing that fails part way adds
    // none of them; the folder's own skill, added above, stays.
    std::vector<std::pair<std::string, fs::path>> entries;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps one unreadable entry from passing for a failure of the whole
        // listing.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        entries.emplace_back(it->path().filename().native(), it->path());
    }
    if (ec) return;  // the listing failed part way
    // std::string compares its bytes as unsigned values.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, path] : entries) {
        add_skill(path / kSkillFile, text::utf8::replace_invalid(name), scope, disabled, skills);
    }
}

std::vector<SkillInfo> list_skills(const fs::path& home, const std::optional<fs::path>& project,
                                   const std::optional<fs::path>& builtin) {
    return list_skills(home, project, builtin, platform::user_profile_dir());
}

std::vector<SkillInfo> list_skills(const fs::path& home, const std::optional<fs::path>& project,
                                   const std::optional<fs::path>& builtin,
                                   const std::optional<fs::path>& user_home) {
    const wire::SkillsConfigSummary settings = read_agent_config(home).skills;
    const std::set<std::string> disabled(settings.disabled.begin(), settings.disabled.end());
    std::map<std::string, SkillInfo> skills;

    if (builtin && settings.include_builtin) scan_skill_dir(*builtin, "builtin", disabled, skills);

    auto scan_project = [&](std::string_view entry) {
        if (project)
            scan_skill_dir(*project / fs::path(std::string(entry)), "project", disabled, skills);
    };
    // The project's default folder comes second so that its skills replace the user's of the same
    // name.
    if (settings.paths.empty()) {
        std::error_code ec;
        fs::path user = fs::absolute(home / "skills", ec);
        if (ec) user = home / "skills";
        scan_skill_dir(user, "user", disabled, skills);
        scan_project(".tolv/skills");
    }
    for (const std::string& configured : settings.paths) {
        const std::string_view entry = text::trim_white_space(configured);
        if (entry.empty()) continue;
        const fs::path expanded = expand_tilde(entry, user_home);
        // An entry that begins with ~ or a slash of either kind counts as a user folder even if
        // its expansion is not absolute. Any other relative entry, such as tools/skills, lies
        // under the project and is skipped when there is none.
        if (entry.starts_with('~') || entry.starts_with('\\') || entry.starts_with('/') ||
            expanded.is_absolute()) {
            scan_skill_dir(expanded, "user", disabled, skills);
        } else {
            scan_project(entry);
        }
    }

    std::vector<SkillInfo> out;
    out.reserve(skills.size());
    for (auto& [name, info] : skills) out.push_back(std::move(info));
    return out;
}

}  // namespace kavrel::home
