/*
 * Holds two independent helpers: an equality test that does not stop at the first differing byte,
 * and a reader that turns ahp.json into settings. The reader separates absence from damage: a
 * missing file or member gives a default, while an unreadable file or a member of the wrong type
 * is an error.
 */
#include "config/lifetime.h"

#include <fmt/format.h>

#include <system_error>

#include "home/home.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/file.h"

namespace kavrel::daemon {

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences accumulate: 'a' ^ 'b' is 3, and later equal bytes OR in 0, so diff stays
        // non-zero.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        // Keeps the compiler from turning the loop into an early-exit comparison.
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

Result<AhpSettings> read_ahp_settings(const std::filesystem::path& home) {
    const std::filesystem::path path = home::ahp_json_path(home);
    const std::string shown = path.string();
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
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
    // Returns before the port is read, so a malformed port is no error while the endpoint is off.
    if (!enabled->as_bool()) return AhpSettings{};
    const json::Value* port = value->find("port");
    if (port == nullptr || port->is_null()) return AhpSettings{true, 0};
    // The range is tested before the cast because 65536 would wrap to 0, which means no port
    // given.
    if (port->kind() == json::Kind::unsigned_int && port->as_u64() <= 65535) {
        return AhpSettings{true, static_cast<std::uint16_t>(port->as_u64())};
    }
    return fail(fmt::format("{}: \"port\" is not a port number", shown));
}

}  // namespace kavrel::daemon
