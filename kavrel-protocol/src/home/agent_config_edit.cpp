#include "home/agent_config_edit.h"

#include <fmt/format.h>

#include <system_error>

#include "home/agent_config.h"
#include "home/atomic_write.h"
#include "home/change_lock.h"
#include "home/home.h"
#include "home/toml_tree.h"
#include "platform/file.h"
#include "text/utf8.h"

namespace kavrel::home {

namespace fs = std::filesystem;

namespace {

// The current text, or the start of a new file when there is none. A file that is there but
// cannot be read is an error, never taken for an empty one.
Result<std::string> read_agent_config_for_edit(const fs::path& path,
                                               std::string_view new_file_text) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
        return fail(fmt::format("read {}: {}", path.string(), ec.message()));
    }
    if (!fs::exists(status) || fs::is_directory(status)) return std::string(new_file_text);
    auto text = platform::read_whole_file(path);
    if (!text) return fail(fmt::format("read {}: {}", path.string(), text.error().message()));
    if (!text::utf8::is_valid(*text)) {
        return fail(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
    }
    return std::move(text).value();
}

}  // namespace

Result<AgentConfigEdit> open_agent_config_edit(const fs::path& home,
                                               std::string_view new_file_text) {
    if (auto r = create_home_dir(home); !r) return fail(std::move(r).error());
    const fs::path path = agent_config_path(home);
    // One read-modify-write at a time, so that no change loses another's.
    auto lock = lock_file_changes(path);
    if (!lock) return fail(std::move(lock).error());
    auto text = read_agent_config_for_edit(path, new_file_text);
    if (!text) return fail(std::move(text).error());
    auto document = toml_edit::Document::parse(std::move(text).value());
    if (!document) return fail(fmt::format("parse {}: {}", path.string(), document.error()));
    return AgentConfigEdit{std::move(lock).value(), path, std::move(document).value()};
}

Result<void> write_edited_agent_config(const fs::path& path, std::string_view text) {
    if (auto tree = parse_toml(text); !tree) {
        return fail(fmt::format("agent.toml round-trip failed: {}", tree.error()));
    }
    if (auto r = write_file_atomic(path, text); !r) {
        return fail(fmt::format("write {}: {}", path.string(), r.error()));
    }
    return {};
}

}  // namespace kavrel::home
