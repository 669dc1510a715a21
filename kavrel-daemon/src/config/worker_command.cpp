/*
 * Chooses the command for a worker process by trying sources in order and returning at the first
 * hit. Values from the environment are taken without checking that the program exists, whereas
 * files found beside the executable or in a checkout must be regular files. The functions ending
 * in _for_exe take the executable's path as an argument, and the default ones pass them the
 * running program's. Nothing is started here, so a wrong name shows only when the command is run.
 */
#include "config/worker_command.h"

#include <cstdlib>
#include <system_error>

#include "home/home.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace {

namespace fs = std::filesystem;

// A variable's value trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !text::utf8::is_valid(raw)) return std::nullopt;
    std::string value(text::trim_white_space(raw));
    if (value.empty()) return std::nullopt;
    return value;
}

bool regular_file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<fs::path> beside(const std::optional<fs::path>& executable, const char* name) {
    // A bare file name has no parent folder, so the current folder is not searched in its place.
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    fs::path candidate = executable->parent_path() / name;
    if (!regular_file_exists(candidate)) return std::nullopt;
    return candidate;
}

// With -m the interpreter looks the module up on its own search path; no environment is added to
// help it.
WorkerCommand python_module(std::string interpreter) {
    return WorkerCommand{std::move(interpreter), {"-m", "tolv_agent_cli"}, {}};
}

// The interpreter of a development checkout's virtual environment: above the executable, a
// "target" folder inside "crates" inside a root that holds packages/tolv-agent-cli.
std::optional<fs::path> checkout_interpreter(const std::optional<fs::path>& executable) {
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    // For /r/crates/target/debug/x the first pass tests /r/crates/target/debug and the second
    // matches at /r/crates/target, making /r the root and /r/.venv/bin/python the interpreter.
    for (fs::path folder = executable->parent_path();; folder = folder.parent_path()) {
        const fs::path crates = folder.parent_path();
        if (folder.filename() == "target" && crates.filename() == "crates" &&
            crates.has_parent_path() && crates.parent_path() != crates) {
            const fs::path root = crates.parent_path();
            std::error_code ec;
            const fs::path interpreter = root / ".venv/bin/python";
            // Both the package folder and the interpreter must exist; otherwise the climb goes on
            // and may still find an outer checkout.
            if (fs::is_directory(root / "packages" / "tolv-agent-cli", ec) &&
                regular_file_exists(interpreter)) {
                return interpreter;
            }
        }
        // The root is its own parent and a relative path runs out of parents. Without this test
        // the loop would never end.
        if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    }
}

// When the link cannot be read, the rules based on location drop out, leaving the environment and
// the bare program name.
std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

}  // namespace

WorkerCommand python_worker_command_for_exe(const std::optional<fs::path>& executable) {
    if (auto bin = env_value("KAVREL_AGENT_BIN")) return WorkerCommand{*bin, {}, {}};
    // Ranks above both interpreter variables, so they have no effect while this launcher exists.
    if (auto launcher = beside(executable, "kavrel-agent")) {
        return WorkerCommand{launcher->string(), {}, {}};
    }
    if (auto python = env_value("TOLV_PYTHON")) return python_module(*python);
    if (auto python = env_value("TOLV_E2E_PYTHON")) return python_module(*python);
    if (auto interpreter = checkout_interpreter(executable)) {
        return python_module(interpreter->string());
    }
    return python_module("python");
}

WorkerCommand rust_worker_command_for_exe(const std::optional<fs::path>& executable) {
    if (auto bin = env_value("KAVREL_RUST_AGENT_BIN")) return WorkerCommand{*bin, {}, {}};
    if (auto native = beside(executable, "tolv-rust"))
        return WorkerCommand{native->string(), {}, {}};
    return WorkerCommand{"tolv-rust", {}, {}};
}

WorkerCommand default_python_worker_command() {
    return python_worker_command_for_exe(running_executable());
}

WorkerCommand default_rust_worker_command() {
    return rust_worker_command_for_exe(running_executable());
}

}  // namespace kavrel::daemon
