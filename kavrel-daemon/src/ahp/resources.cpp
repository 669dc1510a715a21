/*
 * Answers requests to list a folder, read a file and resolve a file: URI. A call turns its params
 * into an absolute path, gathers the roots that apply, and goes on only if the canonical path, or
 * the parent folder when a link is to be kept, lies inside one of them. Kept content, named by a
 * kavrel-content: URI, comes from a session's projection and skips the path checks. The sessions'
 * guard is held just long enough to copy folders or content out, not during disk work.
 */
#include "ahp/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ahp/browse_roots.h"
#include "ahp/errors.h"
#include "ahp/params.h"
#include "ahp/start_folder.h"
#include "projection/uris.h"
#include "text/utf8.h"
#include "workspace/resolve_path.h"
#include "workspace/trust_store.h"

namespace kavrel::daemon {

namespace fs = std::filesystem;

namespace {

using Reply = Result<json::Value, rpc::RpcError>;

// Browsing admits more than reading: the home directory and the start folder count for listing and
// resolving, but do not by themselves let a file be read.
inline constexpr std::string_view kBrowseRefusal =
    "Only the home directory, trusted folders, the folders of sessions and the start folder can "
    "be browsed";
inline constexpr std::string_view kReadRefusal =
    "Only files inside a trusted folder or the working directory of a session can be read";

// File names may hold any bytes, while replies carry UTF-8 text. The result is for showing; after
// a replacement it no longer names the same file.
std::string path_text(const fs::path& path) {
    return text::utf8::replace_invalid(path.native());
}

// Permission errors share the code of a refusal by the roots; every other system error, a missing
// file among them, is reported as not readable.
rpc::RpcError io_error_result(const fs::path& path, const std::error_code& ec) {
    const bool denied =
        ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    return ahp_error::make(denied ? ahp_error::code::refused : ahp_error::code::not_readable,
                           path_text(path) + ": " + ec.message());
}

// The local path of a file: URI. Percent-decoding that yields a NUL byte is refused here:
// the path would otherwise be cut short at it by every system call.
Result<fs::path, rpc::RpcError> local_path_from_uri(const json::Value& params) {
    auto uri = required_string_param(params, "uri");
    if (!uri) return fail(std::move(uri).error());
    std::optional<std::string> path = ahp::working_directory_path(*uri);
    // A relative path would be resolved against the daemon's own working directory, so only
    // absolute ones pass.
    if (!path || path->find('\0') != std::string::npos || path->empty() || (*path)[0] != '/') {
        return fail(ahp_error::invalid_params("uri must be a local file: URI"));
    }
    return fs::path(*path);
}

// Component by component: a root admits itself and what lies below it.
bool inside(const fs::path& path, const fs::path& root) {
    // Whole components are compared, not characters: the root /home/a admits /home/a/x but not
    // /home/ab, which a plain prefix test would let through.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Gives the canonical path, which callers should open instead of the one they were given: symlinks
// and dot-dot steps are already resolved in it, so the roots were compared with the real place.
Result<fs::path, rpc::RpcError> check_browsable(const fs::path& path,
                                                const std::vector<fs::path>& roots,
                                                std::string_view refusal) {
    const auto admitted = [&](const fs::path& p) {
        for (const fs::path& root : roots) {
            if (inside(p, root)) return true;
        }
        return false;
    };
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) {
        if (admitted(canonical)) return canonical;
        return fail(ahp_error::refused(std::string(refusal)));
    }
    // The path could not be canonicalised, for instance because it does not exist. The system's
    // error is told only when the leniently resolved path lies inside a root; elsewhere the answer
    // is the usual refusal, so it does not show whether something exists there.
    if (admitted(resolve_path_lenient(path))) return fail(io_error_result(path, ec));
    return fail(ahp_error::refused(std::string(refusal)));
}

// The roots are gathered afresh for each request, so a session followed or dropped since the last
// one counts at once. Listing and resolving pass browse as true, reading passes false.
std::vector<fs::path> roots_for(AhpServer& server, const fs::path& path, bool browse) {
    // The folders are copied out because the projections may change as soon as the guard is let
    // go.
    std::vector<fs::path> allowed = server.with_sessions([](SessionsHold& s) {
        std::vector<fs::path> folders;
        for (const auto& [id, projection] : s.sessions.projections) {
            folders.emplace_back(projection.meta.cwd);
        }
        return folders;
    });
    if (browse) {
        // The user's home folder; HOME stands where the protocol reads USERPROFILE.
        if (const char* home = std::getenv("HOME")) allowed.emplace_back(home);
        // settings.home is the daemon's own folder, not the user's home added above.
        if (auto start = read_start_folder(server.settings.home)) allowed.push_back(*start);
    }
    return collect_browse_roots(
        path, allowed, server.settings.home,
        [](const fs::path& home, const fs::path& p) { return find_trusted_project(home, p); });
}

// The symlink kind can only come from a status taken without following links. Whatever is neither
// a link nor a directory counts as a file, sockets and devices included.
std::string_view entry_type(const fs::file_status& status) {
    if (fs::is_symlink(status)) return listing_kind::symlink;
    if (fs::is_directory(status)) return listing_kind::directory;
    return listing_kind::file;
}

// The params must be an object here; both callers have already found a uri member in them.
json::Value file_resource(const json::Value& params, std::string bytes) {
    const json::Value* encoding = params.as_object().find("encoding");
    const bool base64 = encoding && encoding->is_string() && encoding->as_string() == "base64";
    json::Object result;
    // Text is the default, but bytes that are not valid UTF-8 go out as base64 even when it was
    // not asked for. The client has to look at the encoding in the reply, not at the one it
    // requested.
    if (!base64 && text::utf8::is_valid(bytes)) {
        result.insert("data", std::move(bytes));
        result.insert("encoding", std::string("utf-8"));
    } else {
        result.insert("data", encode_base64(bytes));
        result.insert("encoding", std::string("base64"));
    }
    return result;
}

// Reads at most the limit plus one byte, whatever size the file system reported, from a
// descriptor opened without blocking and checked to be a regular file after opening.
Result<std::string, rpc::RpcError> read_regular_file(const fs::path& canonical,
                                                     const fs::path& shown) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fail(io_error_result(shown, std::error_code(errno, std::generic_category())));
    struct stat st {};
    // The descriptor is checked, not the path, since the file may have been replaced after the
    // caller looked at it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(ahp_error::not_readable("Not a file: " + path_text(shown)));
    }
    std::string bytes;
    char buffer[65536];
    // A size equal to the limit still gets another read: a file of exactly 8388608 bytes then
    // meets its end and is accepted, while a longer one passes the limit and is refused below.
    while (bytes.size() <= kResourceReadLimit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(io_error_result(shown, std::error_code(err, std::generic_category())));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > kResourceReadLimit) {
        return fail(ahp_error::invalid_params("The file is larger than 8388608 bytes"));
    }
    return bytes;
}

Reply read_kept_content(AhpServer& server, const json::Value& params, const std::string& uri) {
    constexpr std::string_view kPrefix = "kavrel-content:/";
    std::string session_id;
    if (uri.starts_with(kPrefix)) {
        const std::string_view rest = std::string_view(uri).substr(kPrefix.size());
        // The session id runs up to the next slash, or to the end when there is none:
        // kavrel-content:/s1/x gives s1. Without the slash after the colon the id stays empty.
        session_id = std::string(rest.substr(0, rest.find('/')));
    }
    std::optional<std::string> content = server.with_sessions([&](SessionsHold& s) {
        const ahp::SessionProjection* p = s.projection(session_id);
        // The whole URI is the key within the projection. A session that is not followed and
        // content that has been dropped give the same answer.
        return p ? p->kept_content(uri) : std::nullopt;
    });
    if (!content) return fail(ahp_error::not_readable("The content is not kept any more"));
    return file_resource(params, std::move(*content));
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte from 0x80 up would otherwise be
        // sign-extended and spoil the bits of its neighbours.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left. The missing ones count as zero bits and padding fills the group:
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < bytes.size()) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Reply resource_list(AhpServer& server, const json::Value& params) {
    auto path = local_path_from_uri(params);
    if (!path) return fail(std::move(path).error());
    auto canonical = check_browsable(*path, roots_for(server, *path, true), kBrowseRefusal);
    if (!canonical) return fail(std::move(canonical).error());
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec)) {
        return fail(ahp_error::not_readable("Not a directory: " + path_text(*path)));
    }
    fs::directory_iterator it(*canonical, ec);
    if (ec) return fail(io_error_result(*path, ec));
    std::vector<ListingEntry> entries;
    // An error while advancing ends the listing, and the entries read so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // Links are reported as links, not as what they point to. An entry whose status cannot be
        // read, such as one deleted meanwhile, is left out instead of failing the whole listing.
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        entries.push_back(ListingEntry{text::utf8::replace_invalid(it->path().filename().native()),
                                       entry_type(status)});
    }
    sort_name_kind_entries(entries);
    json::Array list;
    for (const ListingEntry& e : entries) {
        json::Object entry;
        entry.insert("name", e.name);
        entry.insert("type", std::string(e.kind));
        list.push_back(std::move(entry));
    }
    json::Object result;
    result.insert("entries", std::move(list));
    return json::Value(std::move(result));
}

Reply resource_read(AhpServer& server, const json::Value& params) {
    const json::Object* object = params.if_object();
    const json::Value* uri = object ? object->find("uri") : nullptr;
    // Tested before the file: path, which would reject this scheme.
    if (uri && uri->is_string() && uri->as_string().starts_with("kavrel-content:")) {
        return read_kept_content(server, params, uri->as_string());
    }
    auto path = local_path_from_uri(params);
    if (!path) return fail(std::move(path).error());
    auto canonical = check_browsable(*path, roots_for(server, *path, false), kReadRefusal);
    if (!canonical) return fail(std::move(canonical).error());
    std::error_code ec;
    const fs::file_status status = fs::status(*canonical, ec);
    if (ec) return fail(io_error_result(*path, ec));
    // Only regular files: a FIFO, socket or device would hang or never end.
    if (!fs::is_regular_file(status)) {
        return fail(ahp_error::not_readable("Not a file: " + path_text(*path)));
    }
    // On failure file_size returns the largest value, which would look like an oversized file,
    // hence the test of ec after the call. This check spares reading a file already known to be
    // too large; read_regular_file enforces the limit on what it really reads.
    if (fs::file_size(*canonical, ec) > kResourceReadLimit && !ec) {
        return fail(ahp_error::invalid_params("The file is larger than 8388608 bytes"));
    }
    auto bytes = read_regular_file(*canonical, *path);
    if (!bytes) return fail(std::move(bytes).error());
    return file_resource(params, std::move(*bytes));
}

Reply resource_resolve(AhpServer& server, const json::Value& params) {
    auto path = local_path_from_uri(params);
    if (!path) return fail(std::move(path).error());
    const json::Value* follow = params.as_object().find("followSymlinks");
    // Links are kept only for an explicit false; a missing member or another kind follows them.
    const bool keep_links = follow && follow->is_bool() && !follow->as_bool();
    fs::file_status status;
    std::uint64_t size = 0;
    std::string uri;
    std::error_code ec;
    if (keep_links) {
        const fs::path name = path->filename();
        // The parent is checked in place of the entry, so the last component must be a real name.
        // For /a/b/.. the parent would be /a/b while the entry itself is /a; a path ending in a
        // slash has no name at all.
        if (name.empty() || name == "..")
            return fail(ahp_error::invalid_params("uri must name an entry"));
        // Canonicalising the link itself would judge its target, so only the folder that holds it
        // is checked.
        const fs::path parent = path->has_parent_path() ? path->parent_path() : *path;
        auto checked = check_browsable(parent, roots_for(server, parent, true), kBrowseRefusal);
        if (!checked) return fail(std::move(checked).error());
        struct stat st {};
        if (::lstat(path->c_str(), &st) != 0) {
            return fail(io_error_result(*path, std::error_code(errno, std::generic_category())));
        }
        status = fs::symlink_status(*path, ec);
        size = static_cast<std::uint64_t>(st.st_size);
        // The link keeps the URI the client sent; the other branch answers with the URI of the
        // canonical path.
        uri = params.as_object().find("uri")->as_string();
    } else {
        auto canonical = check_browsable(*path, roots_for(server, *path, true), kBrowseRefusal);
        if (!canonical) return fail(std::move(canonical).error());
        struct stat st {};
        if (::stat(canonical->c_str(), &st) != 0) {
            return fail(io_error_result(*path, std::error_code(errno, std::generic_category())));
        }
        status = fs::status(*canonical, ec);
        size = static_cast<std::uint64_t>(st.st_size);
        uri = ahp::path_to_file_uri(path_text(*canonical));
    }
    const std::string_view type = entry_type(status);
    json::Object result;
    result.insert("uri", std::move(uri));
    result.insert("type", std::string(type));
    // For a kept symlink this is the size of the link itself, not of its target.
    if (type != listing_kind::directory) result.insert("size", size);
    return json::Value(std::move(result));
}

}  // namespace kavrel::daemon
