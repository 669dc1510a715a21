/*
 * Reduces the project files that can affect an agent to one SHA-256 value, so that a change in any
 * of them gives a different fingerprint. The home's settings are read first, as they decide which
 * project files count; the resources found are then hashed file by file into records, and the
 * sorted records are hashed into the result. One budget of entries and bytes is shared by all
 * resources. Once a resource is found, a failure to read it or a spent budget gives no fingerprint
 * at all, never a partial one.
 */
#include "workspace/fingerprint.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "home/agent_config.h"
#include "home/toml_tree.h"
#include "json/writer.h"
#include "platform/file.h"
#include "secrets/sha256.h"
#include "text/characters.h"
#include "text/utf8.h"
#include "workspace/folder_paths.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// Hashed ahead of the records, so changing this text changes every fingerprint, even that of a
// project without resources.
constexpr std::string_view kDigestHeader = "tolv-python project trust v1\n";
constexpr std::size_t kChunkBytes = 65536;

// What agent.toml says that changes which project files count.
struct ResourceSettings {
    bool custom_prompt = false;
    bool appended_prompt = false;
    std::vector<std::string> skill_paths;  // untrimmed, as written
};

// A key that is missing, blank or not a string counts as unset.
bool has_nonblank_text(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    return node && node->is_string() && !text::trim_white_space(node->as_string()->get()).empty();
}

ResourceSettings read_resource_settings(const fs::path& home) {
    // A missing, undecodable or unparsable file leaves these defaults: no prompt is overridden, so
    // both prompt files of the project count, and no skill paths are known.
    ResourceSettings settings;
    auto bytes = platform::read_whole_file(home::agent_config_path(home));
    if (!bytes || !text::utf8::is_valid(*bytes)) return settings;
    auto tree = home::parse_toml(*bytes);
    if (!tree) return settings;
    if (const toml::table* prompt = tree->get_as<toml::table>("prompt")) {
        settings.custom_prompt = has_nonblank_text(*prompt, "custom_system_prompt") ||
                                 has_nonblank_text(*prompt, "custom_system_prompt_file");
        settings.appended_prompt = has_nonblank_text(*prompt, "append_system_prompt") ||
                                   has_nonblank_text(*prompt, "append_system_prompt_file");
    }
    if (const toml::table* skills = tree->get_as<toml::table>("skills")) {
        // "dirs" is the older name, read only when "paths" is not there at all.
        const toml::node* list =
            skills->contains("paths") ? skills->get("paths") : skills->get("dirs");
        // A "paths" entry that is not an array gives no skills and does not fall back to "dirs".
        if (const toml::array* array = list ? list->as_array() : nullptr) {
            for (const toml::node& element : *array) {
                if (!element.is_string()) continue;
                const std::string& path = element.as_string()->get();
                if (!text::trim_white_space(path).empty()) settings.skill_paths.push_back(path);
            }
        }
    }
    return settings;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Whether a folder's entries make it a resource; a folder that cannot be listed is none.
template <class Qualifies>
bool any_entry(const fs::path& folder, Qualifies&& qualifies) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!text::utf8::is_valid(name)) continue;
        if (qualifies(it->path(), name)) return true;
    }
    return false;
}

// Tells whether an entry makes the extensions folder count; once it does, the walk hashes the
// other files in it too. "tools.py" qualifies and "_tools.py" does not, but the underscore rule is
// for files only: a folder "_tools" with an "__init__.py" qualifies.
bool is_extension_entry(const fs::path& path, const std::string& name) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return is_file(path / "__init__.py");
    return is_file(path) && name.size() >= 3 && name.ends_with(".py") && !name.starts_with("_");
}

bool is_workflow_entry(const fs::path& path, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot is no extension separator, so a file named just ".py" is refused, while
    // "a.b.py" passes on its last dot.
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "py") == 0 && is_file(path);
}

// A skill path that is meant to lie outside the project is not the project's resource.
bool is_project_relative(std::string_view path) {
    const std::string_view t = text::trim_white_space(path);
    if (t.empty() || t.front() == '~' || t.front() == '/' || t.front() == '\\') return false;
    // "C:skills" is tested by hand because is_absolute does not take a drive-relative path for an
    // absolute one.
    const bool drive = t.size() >= 2 && t[1] == ':' &&
                       ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
    return !drive && !fs::path(t).is_absolute();
}

// kind, display, relative path, digest
using Record = std::tuple<std::string, std::string, std::string, std::string>;

// Adds a record per file below the resource folder; false when it cannot be fingerprinted.
bool walk_resource_folder(const ProjectResource& resource, FingerprintBudget& budget,
                          std::vector<Record>& records) {
    struct Item {
        fs::path folder;
        std::string prefix;
        // Each item has its own copy, so only a folder that is its own ancestor is passed over.
        // One reached by two separate links is hashed under both relative paths.
        std::set<fs::path> passed;  // canonical folders on the way down, against link loops
    };
    std::vector<Item> stack;
    stack.push_back(Item{resource.path, {}, {}});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        auto canonical = canonical_form(item.folder);
        if (!canonical) return false;
        // A link back to a folder above ends here without failing the walk.
        if (!item.passed.insert(*canonical).second) continue;
        std::error_code ec;
        fs::directory_iterator it(item.folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = path_text(it->path().filename());
            if (name == ".git" || name == "__pycache__") continue;
            std::string relative = item.prefix.empty() ? name : item.prefix + "/" + name;
            // Folders use up an entry just as files do, which also bounds a tree of empty folders.
            if (budget.entries_left == 0) return false;
            --budget.entries_left;
            std::error_code status_error;
            const fs::file_status status = fs::status(it->path(), status_error);
            // This test must come before the one on status_error, because a missing target may set
            // the error too and would then fail the whole walk.
            if (status.type() == fs::file_type::not_found) continue;  // vanished, or dangling
            if (status_error) return false;
            if (fs::is_directory(status)) {
                stack.push_back(Item{it->path(), std::move(relative), item.passed});
            } else if (fs::is_regular_file(status)) {
                auto digest = sha256_file_hex(it->path(), budget);
                if (!digest) return false;
                records.emplace_back(resource.kind, resource.display, std::move(relative),
                                     std::move(*digest));
            } else {
                return false;  // a FIFO, socket or device: never opened, never trusted
            }
        }
        // Covers both a folder that cannot be opened and a listing that breaks off midway; records
        // from half a folder would give a fingerprint that hides the rest.
        if (ec) return false;
    }
    return true;
}

// Pads to four lowercase digits, so 0xE9 becomes "00e9" after the prefix. Callers pass one UTF-16
// unit, at most 0xFFFF.
void append_hex_unit(std::string& out, std::uint32_t unit) {
    out += fmt::format("\\u{:04x}", unit);
}

}  // namespace

std::string ascii_json_literal(std::string_view text) {
    // The codec's literal, then every character above U+007F spelled as UTF-16 escapes; the
    // codec's output is well-formed UTF-8, and those characters are never part of an escape.
    std::string literal;
    json::write_string(literal, text);
    std::string out;
    out.reserve(literal.size());
    for (std::size_t pos = 0; pos < literal.size();) {
        if (static_cast<unsigned char>(literal[pos]) < 0x80) {
            out += literal[pos++];
            continue;
        }
        const text::utf8::CodePoint decoded = text::utf8::decode(literal, pos);
        pos += decoded.length;
        if (decoded.value <= 0xFFFF) {
            append_hex_unit(out, decoded.value);
        } else {
            // Splits the value into a surrogate pair. For U+1F600, v is 0xF600: its high bits give
            // 0x3D and so 0xD83D, its low ten bits 0x200 and so 0xDE00.
            const std::uint32_t v = decoded.value - 0x10000;
            append_hex_unit(out, 0xD800 + (v >> 10));
            append_hex_unit(out, 0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::optional<std::string> sha256_file_hex(const fs::path& path, FingerprintBudget& budget) {
    secrets::Sha256 digest;
    bool over_budget = false;
    auto read = platform::read_file_chunks(path, kChunkBytes, [&](std::string_view chunk) {
        // Checked before the subtraction so that the budget cannot drop below zero; a chunk that
        // uses it up exactly is still accepted.
        if (budget.bytes_left < chunk.size()) {
            over_budget = true;
            return false;
        }
        budget.bytes_left -= chunk.size();
        digest.update(chunk);
        return true;
    });
    // The flag is tested as well as the read result, so a file cut short by the budget never
    // yields the digest of its first part. Bytes already taken are not given back.
    if (!read || over_budget) return std::nullopt;
    return digest.hex_digest();
}

// Finds what counts without hashing it. The order of the result is the order in which the
// resources are reported to the caller.
std::vector<ProjectResource> project_resources(const fs::path& home, const fs::path& root) {
    const ResourceSettings settings = read_resource_settings(home);
    std::vector<ProjectResource> resources;
    // A project whose worker folder is the home's own has no extensions of its own.
    const fs::path extensions = root / ".tolv-python" / "extensions";
    if (normalize_path_key(extensions) != normalize_path_key(home / "extensions") &&
        any_entry(extensions, is_extension_entry)) {
        resources.push_back({"extensions", ".tolv-python/extensions", extensions});
    }
    const fs::path workflows = root / ".tolv-python" / "workflows";
    if (normalize_path_key(workflows) != normalize_path_key(home / "workflows") &&
        any_entry(workflows, is_workflow_entry)) {
        resources.push_back({"workflows", ".tolv-python/workflows", workflows});
    }
    // A prompt set in the home's settings takes the place of the project's file, which then has no
    // effect and is left out of the fingerprint.
    if (!settings.custom_prompt && is_file(root / ".tolv" / "SYSTEM.md")) {
        resources.push_back({"prompt", ".tolv/SYSTEM.md", root / ".tolv" / "SYSTEM.md"});
    }
    if (!settings.appended_prompt && is_file(root / ".tolv" / "APPEND_SYSTEM.md")) {
        resources.push_back(
            {"prompt", ".tolv/APPEND_SYSTEM.md", root / ".tolv" / "APPEND_SYSTEM.md"});
    }
    for (const std::string& skill : settings.skill_paths) {
        if (!is_project_relative(skill)) continue;
        const fs::path path = root / skill;
        std::error_code ec;
        (void)fs::status(path, ec);
        // A skill path that does not exist is dropped here, so creating it later adds a resource
        // and changes the fingerprint. The path as written becomes the display text, which is
        // hashed too: another spelling of the same folder gives another fingerprint.
        if (!ec) resources.push_back({"skills", skill, path});
    }
    return resources;
}

std::optional<ProjectFingerprint> project_fingerprint(const fs::path& home,
                                                      const fs::path& project) {
    auto canonical = canonical_form(project);
    // A project path that cannot be made canonical is used as given.
    const fs::path root = canonical ? *canonical : project;
    const std::vector<ProjectResource> resources = project_resources(home, root);

    FingerprintBudget budget;
    std::vector<Record> records;
    for (const ProjectResource& resource : resources) {
        std::error_code ec;
        const fs::file_status status = fs::status(resource.path, ec);
        // The resource was there a moment ago, so an error now means that it changed or became
        // unreadable, and there is nothing sound to hash.
        if (ec) return std::nullopt;
        if (fs::is_regular_file(status)) {
            if (budget.entries_left == 0) return std::nullopt;
            --budget.entries_left;
            auto digest = sha256_file_hex(resource.path, budget);
            if (!digest) return std::nullopt;
            // The relative path is empty because the display text already names the file.
            records.emplace_back(resource.kind, resource.display, "", std::move(*digest));
        } else if (fs::is_directory(status)) {
            if (!walk_resource_folder(resource, budget, records)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Directory iteration has no defined order; sorting makes the fingerprint depend on the
    // contents alone.
    std::sort(records.begin(), records.end());

    secrets::Sha256 digest;
    digest.update(kDigestHeader);
    for (const auto& [kind, display, relative, file_digest] : records) {
        // Each record is one line holding an array of four strings. Quotes and line breaks inside
        // a name are escaped, so no file name can pass for a field or record boundary and two
        // different record lists cannot give the same bytes.
        digest.update("[" + ascii_json_literal(kind) + ", " + ascii_json_literal(display) + ", " +
                      ascii_json_literal(relative) + ", " + ascii_json_literal(file_digest) +
                      "]\n");
    }
    ProjectFingerprint result;
    result.fingerprint = "sha256:" + digest.hex_digest();
    // Built from the resources and not the records, so a skill folder without files is still
    // named.
    for (const ProjectResource& resource : resources) {
        result.resources.push_back(resource.kind + ": " + resource.display);
    }
    return result;
}

}  // namespace kavrel::daemon
