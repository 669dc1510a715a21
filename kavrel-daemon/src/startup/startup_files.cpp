/*
 * Creates, reads and removes the small files through which the daemon keeps its tokens, settings,
 * port and discovery record. Writes go through one helper that makes the private folder first and
 * then replaces the file atomically. Reads differ in strictness: a bad saved token or port counts
 * as absent, while bad settings are reported as errors. The discovery record is written at one
 * point of a run and removed later only if its epoch still matches.
 */
#include "startup/startup_files.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "home/atomic_write.h"
#include "home/home.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/file.h"
#include "platform/owner_only.h"
#include "platform/pipe_name.h"
#include "platform/random.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kPipeNameBytes = 16;
constexpr std::string_view kPipePrefix = "kavrel-d-";

bool is_hex_token(std::string_view text) {
    // Each byte takes two digits, so 32 bytes need exactly 64 characters; 63 or 65 fail before any
    // character is looked at.
    if (text.size() != 2 * kTokenBytes) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The trimmed UTF-8 text of a file; absent on any failure.
std::optional<std::string> read_trimmed(const fs::path& path) {
    auto text = platform::read_whole_file(path);
    // A read error and invalid UTF-8 look the same to callers, which then fall back as if nothing
    // had been saved.
    if (!text || !text::utf8::is_valid(*text)) return std::nullopt;
    return std::string(text::trim_white_space(*text));
}

// Makes the folder on every call, so a caller need not have done it. The folder comes first
// because the file is written inside it.
Result<void, LifecycleError> write_private_file(const fs::path& home, const fs::path& path,
                                                std::string_view bytes) {
    if (auto dir = create_private_dir(home); !dir) return fail(LifecycleError::io(dir.error()));
    if (auto r = home::write_file_atomically(path, bytes); !r) {
        return fail(LifecycleError::io(r.error()));
    }
    return {};
}

// The line feed goes only into the file; the returned token is the bare digits, matching what
// read_trimmed gives back later.
Result<std::string, LifecycleError> write_token(const fs::path& home, const fs::path& path,
                                                std::string token) {
    if (auto r = write_private_file(home, path, token + "\n"); !r) return fail(r.error());
    return token;
}

}  // namespace

Result<fs::path> create_private_dir(const fs::path& home) {
    const fs::path dir = home::daemon_dir(home);
    // The home comes before the daemon folder inside it. A failure at either step ends the call,
    // so a returned path means both calls succeeded.
    if (auto r = platform::create_dir_owner_only_when_new(home); !r) return fail(r.error());
    if (auto r = platform::create_owner_only_dir(dir); !r) return fail(r.error());
    return dir;
}

Result<std::string, LifecycleError> new_token() {
    auto hex = platform::random_hex(kTokenBytes);
    if (!hex) return fail(LifecycleError{LifecycleError::Kind::token_generation, hex.error()});
    return std::move(hex).value();
}

Result<std::string, LifecycleError> write_daemon_token(const fs::path& home) {
    // Folder trouble is reported as an I/O error before any randomness is drawn.
    if (auto dir = create_private_dir(home); !dir) return fail(LifecycleError::io(dir.error()));
    auto token = new_token();
    if (!token) return fail(token.error());
    return write_token(home, home::daemon_token_path(home), std::move(token).value());
}

Result<std::string, LifecycleError> load_or_create_ahp_token(const fs::path& home) {
    if (auto dir = create_private_dir(home); !dir) return fail(LifecycleError::io(dir.error()));
    const fs::path path = home::ahp_token_path(home);
    // An unreadable, missing or malformed file does not stop the start; it falls through to a new
    // token. A good one is written back, so stray white space around the digits goes away and a
    // failed rewrite is still an error.
    if (auto saved = read_trimmed(path); saved && is_hex_token(*saved)) {
        return write_token(home, path, std::move(*saved));
    }
    auto token = new_token();
    if (!token) return fail(token.error());
    return write_token(home, path, std::move(token).value());
}

Result<AhpSettings> read_ahp_settings(const std::filesystem::path& home) {
    const std::filesystem::path path = home::ahp_json_path(home);
    const std::string shown = path.string();
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        // Only a missing file means "disabled". Other read failures, such as denied access, are
        // errors, so that settings which exist are not silently ignored.
        if (bytes.error() == std::errc::no_such_file_or_directory) return AhpSettings{};
        return fail(fmt::format("{}: {}", shown, bytes.error().message()));
    }
    auto value = json::parse(*bytes);
    if (!value) return fail(fmt::format("{}: not JSON ({})", shown, value.error().text()));
    if (!value->is_object()) return fail(fmt::format("{}: not a JSON object", shown));
    const json::Value* enabled = value->find("enabled");
    if (enabled == nullptr) return AhpSettings{};
    if (!enabled->is_bool()) {
        return fail(fmt::format("{}: \"enabled\" is not true or false", shown));
    }
    // The port is not looked at when disabled: {"enabled": false, "port": "x"} gives the default
    // settings, not an error.
    if (!enabled->as_bool()) return AhpSettings{};
    const json::Value* port = value->find("port");
    if (port == nullptr || port->is_null()) return AhpSettings{true, 0};
    // The bound keeps the cast lossless: 65535 is accepted, 65536 goes to the error below. An
    // explicit 0 gives the same settings as no port.
    if (port->kind() == json::Kind::unsigned_int && port->as_u64() <= 65535) {
        return AhpSettings{true, static_cast<std::uint16_t>(port->as_u64())};
    }
    return fail(fmt::format("{}: \"port\" is not a port number", shown));
}

std::optional<std::uint16_t> read_saved_ahp_port(const fs::path& home) {
    auto text = read_trimmed(home::ahp_port_path(home));
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // from_chars takes no leading plus sign, so one is removed here: "+8080" gives 8080, while
    // "++80" fails the digit check below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars alone would take a leading "-" and stop at the first non-digit.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Digits alone may still not fit in 16 bits: "65536" sets ec to result_out_of_range. Zero
    // parses but names no port to reuse, so it is absent too.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return port;
}

Result<void, LifecycleError> write_ahp_port(const fs::path& home, std::uint16_t port) {
    return write_private_file(home, home::ahp_port_path(home), std::to_string(port) + "\n");
}

Result<std::string> new_pipe_endpoint() {
    auto hex = platform::random_hex(kPipeNameBytes);
    if (!hex) return fail(hex.error());
    // 16 bytes give 32 digits, so the name is 9 + 32 = 41 characters before the platform's form is
    // applied.
    return platform::pipe_endpoint(std::string(kPipePrefix) + *hex);
}

Result<fs::path, LifecycleError> write_discovery_file(const fs::path& home,
                                                      const wire::DaemonDiscovery& discovery) {
    fs::path path = home::daemon_json_path(home);
    if (auto r = write_private_file(home, path, discovery.to_file_text()); !r) {
        return fail(r.error());
    }
    return path;
}

void remove_discovery_if_ours(const fs::path& home, std::string_view epoch) {
    const fs::path path = home::daemon_json_path(home);
    auto text = platform::read_whole_file(path);
    if (!text) return;
    auto discovery = wire::DaemonDiscovery::parse_text(*text);
    // The epoch is new at every start, so a record with another epoch belongs to another run and
    // stays. So does text that does not parse, since its owner is unknown.
    if (!discovery || discovery->daemon_epoch != epoch) return;
    // The error_code overload keeps a failed removal from throwing; the file then simply stays.
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace kavrel::daemon
