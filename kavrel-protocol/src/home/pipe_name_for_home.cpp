/*
 * Derives a stable pipe name from the home path, so that the same folder gives the same name on
 * every call.
 */
#include "home/pipe_name_for_home.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/canonical_path.h"
#include "platform/pipe_name.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::home {

namespace {

// The unsigned byte type avoids sign extension in the XOR, and the multiplication wraps modulo
// 2^64 as FNV-1a requires.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

std::string daemon_pipe_name_for_home(const std::filesystem::path& home) {
    auto canonical = platform::plain_canonical_path(home);
    const std::filesystem::path& chosen = canonical ? *canonical : home;
    const std::string key = text::ascii_lower(text::utf8::replace_invalid(chosen.native()));
    return platform::pipe_endpoint(fmt::format("kavrel-daemon-{:016x}", fnv1a64(key)));
}

}  // namespace kavrel::home
