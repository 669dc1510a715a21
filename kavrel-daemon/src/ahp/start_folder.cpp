/*
 * Settles two things the initialize answer needs: the protocol version and the folder to start in.
 * Offers are parsed strictly into three numbers, tested against the supported table, and the
 * greatest match wins. The two halves treat bad input differently: one malformed offer fails the
 * whole negotiation, while an unusable folder file just yields no folder.
 */
#include "ahp/start_folder.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ahp/errors.h"
#include "home/home.h"
#include "json/reader.h"

namespace kavrel::daemon {

namespace {

// The defaulted comparison goes through the fields in declaration order, so they must stay major,
// minor, patch: 0.10.0 ranks above 0.9.5.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Accepts "0" and "10" but not "", "01" or "+1".
std::optional<std::uint64_t> version_part(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range and is
    // refused here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<Version> read_version(std::string_view text) {
    const std::size_t a = text.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find('.', a + 1);
    if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto major = version_part(text.substr(0, a));
    auto minor = version_part(text.substr(a + 1, b - a - 1));
    auto patch = version_part(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

constexpr Version kSupported[] = {{1, 0, 0}, {0, 9, 0}};

bool admits(const Version& supported, const Version& offered) {
    if (offered.major > 0) {
        return offered.major == supported.major && std::pair(offered.minor, offered.patch) >=
                                                       std::pair(supported.minor, supported.patch);
    }
    if (offered.minor > 0) {
        return supported.major == 0 && offered.minor == supported.minor &&
               offered.patch >= supported.patch;
    }
    return offered == supported;
}

}  // namespace

Result<std::string, rpc::RpcError> choose_protocol_version(const std::vector<std::string>& offers) {
    std::optional<std::pair<Version, std::string>> best;
    for (const std::string& offer : offers) {
        auto version = read_version(offer);
        if (!version) return fail(ahp_error::invalid_params("Invalid protocol version: " + offer));
        const bool acceptable = std::any_of(std::begin(kSupported), std::end(kSupported),
                                            [&](const Version& s) { return admits(s, *version); });
        // The offers 0.9.4, 1.3.0 and 2.0.0 give "1.3.0": the last is greater but not acceptable,
        // so it never becomes best.
        if (acceptable && (!best || *version > best->first)) best.emplace(*version, offer);
    }
    // An empty list of offers ends here too. The versions spelled out below repeat kSupported and
    // have to change with it.
    if (!best) {
        json::Array supported;
        supported.push_back(std::string("1.0.0"));
        supported.push_back(std::string("0.9.0"));
        json::Object data;
        data.insert("supportedVersions", std::move(supported));
        return fail(rpc::RpcError{ahp_error::code::unsupported_version,
                                  "Unsupported protocol version", json::Value(std::move(data))});
    }
    return best->second;
}

std::optional<std::filesystem::path> read_start_folder(const std::filesystem::path& home) {
    const std::filesystem::path path = home::ahp_folder_path(home);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit: a file of exactly 65536 bytes passes, and a longer one shows
    // itself by filling the extra byte, without being read whole.
    std::string text(65537, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > 65536) return std::nullopt;
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* folder = value->as_object().find("folder");
    if (folder == nullptr || !folder->is_string()) return std::nullopt;
    const std::filesystem::path named(folder->as_string());
    // A relative path would depend on the daemon's working directory.
    if (!named.is_absolute()) return std::nullopt;
    std::error_code ec;
    // Resolves symbolic links and reports a missing path through ec instead of throwing.
    std::filesystem::path canonical = std::filesystem::canonical(named, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
}

}  // namespace kavrel::daemon
