/*
 * Opens a workspace folder in a file manager, a terminal or an IDE by starting a detached program.
 * open_handoff puts the folder in canonical form, then checks the optional file, and only then
 * looks at the target, so a bad file path is refused whatever the target is. Both branches try
 * launches in order and stop at the first that starts. Unusable input comes back as
 * invalid_params, and a failure to start anything as an internal error.
 */
#include "workspace/handoff.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "workspace/folder_paths.h"
#include "workspace/handoff_launchers.h"
#include "workspace/resolve_path.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// Sent when no candidate could be started, also when the request named just one.
constexpr std::string_view kNoIde =
    "no supported IDE CLI ('code', 'cursor', or 'zed') found on PATH";

rpc::RpcError invalid(std::string message) {
    return rpc::rpc_error(rpc::code::invalid_params, std::move(message));
}

// The result tells only whether the program was started, not how it ended.
Result<void, platform::ProcessError> start(const fs::path& root, const Launch& launch) {
    platform::Command command(launch.program);
    command.args(launch.args).working_folder(root);
    return platform::spawn_detached(command);
}

// The first launch that starts, or the error of the last one tried.
Result<void, platform::ProcessError> start_first(const fs::path& root,
                                                 const std::vector<Launch>& launches) {
    // Stands as the answer when `launches` is empty; otherwise each failed attempt overwrites it.
    Result<void, platform::ProcessError> started =
        fail(platform::ProcessError{platform::ProcessFailure::program_not_found,
                                    std::make_error_code(std::errc::no_such_file_or_directory)});
    for (const Launch& launch : launches) {
        started = start(root, launch);
        if (started) return started;
    }
    return started;
}

// Compares whole path components, so "/a/bc" is not inside "/a/b", as a plain text prefix would
// have it. The root counts as inside itself. Links are not followed here, so both paths must
// already be resolved.
bool lies_inside(const fs::path& path, const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The file argument: the resolved path, and ":{line}" when a line is given.
Result<std::string, rpc::RpcError> file_argument(const fs::path& root, std::string_view given,
                                                 std::optional<std::uint32_t> line) {
    const std::string_view trimmed = text::trim_white_space(given);
    // A NUL cannot be part of a program argument.
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
        return fail(invalid("invalid file path for handoff"));
    }
    const fs::path file(trimmed);
    // Checked by component and for absolute paths too: "a/../b" is refused, while a name such as
    // "a..b" passes.
    for (const fs::path& part : file) {
        if (part == "..") return fail(invalid("handoff file path must not contain '..'"));
    }
    const fs::path candidate = file.is_absolute() ? file : root / file;
    // A file not made yet is judged by the deepest folder above it that exists, so a link
    // out of the root cannot hide behind the missing name.
    auto canonical = canonical_form(candidate);
    const fs::path resolved = canonical ? *canonical : resolve_path_lenient(candidate);
    // An absolute path is the user's explicit choice; a relative one must stay in the project.
    if (!file.is_absolute() && !lies_inside(resolved, root)) {
        return fail(invalid("handoff file path escapes workspace root"));
    }
    std::string argument = path_text(resolved);
    if (line) argument += ":" + std::to_string(*line);
    return argument;
}

// The result is used as program names, and only "code", "cursor" and "zed" can come out, whatever
// the request says. Case and outer white space do not matter: " VSCode " gives "code". A missing
// or blank name gives all three, in order of preference.
Result<std::vector<std::string>, rpc::RpcError> ide_candidates(
    const std::optional<std::string>& ide) {
    const std::string_view named = ide ? text::trim_white_space(*ide) : std::string_view();
    if (named.empty()) return std::vector<std::string>{"code", "cursor", "zed"};
    const std::string wanted = text::ascii_lower(named);
    if (wanted == "code" || wanted == "vscode") return std::vector<std::string>{"code"};
    if (wanted == "cursor" || wanted == "zed") return std::vector<std::string>{wanted};
    return fail(invalid("unsupported IDE handoff target: " + wanted));
}

}  // namespace

rpc::RpcError io_error_to_rpc_error(const std::error_code& error) {
    return rpc::internal_error(error.message());
}

Result<bool, rpc::RpcError> open_handoff(const wire::HandoffOpenRequest& request) {
    const fs::path folder(request.path);
    // Tested first so that a missing folder gets its own message, with the path as the request
    // gave it.
    if (!is_existing_folder(folder)) {
        return fail(invalid("workspace directory does not exist: " + request.path));
    }
    auto canonical = canonical_form(folder);
    if (!canonical) return fail(invalid(canonical.error()));
    const fs::path& root = *canonical;
    const std::string root_text = path_text(root);

    std::optional<std::string> file;
    // A line without a file has no effect.
    if (request.file) {
        auto argument = file_argument(root, *request.file, request.line);
        if (!argument) return fail(std::move(argument).error());
        file = std::move(argument).value();
    }

    // The four names below select the desktop branch, which opens the folder and leaves `file`
    // unused. Every other text, an empty one included, goes on to the IDE branch.
    const std::string target = text::ascii_lower(text::trim_white_space(request.target));
    if (target == "files" || target == "finder" || target == "file_manager" ||
        target == "terminal") {
        const std::vector<Launch> launches =
            target == "terminal" ? terminal_launches(root_text) : file_manager_launches(root_text);
        auto started = start_first(root, launches);
        if (!started) return fail(io_error_to_rpc_error(started.error().code));
        spdlog::info("handoff: opened target={}", target);
        return true;
    }

    auto candidates = ide_candidates(request.ide);
    if (!candidates) return fail(std::move(candidates).error());
    for (const std::string& ide : *candidates) {
        // The folder comes first, then the file. For "/w/a.cpp:12", code and cursor get "/w -g
        // /w/a.cpp:12" as three arguments; zed gets the same without "-g".
        Launch launch{ide, {root_text}};
        if (file) {
            if (ide != "zed") launch.args.push_back("-g");
            launch.args.push_back(*file);
        }
        // A failed start is not reported by itself; the loop moves on to the next candidate, and
        // the fixed text after it answers for them all.
        if (start(root, launch)) {
            spdlog::info("handoff: opened ide={}", ide);
            return true;
        }
    }
    return fail(rpc::internal_error(std::string(kNoIde)));
}

}  // namespace kavrel::daemon
