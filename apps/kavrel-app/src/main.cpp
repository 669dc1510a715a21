// kavrel-app: runs the interface's entry script under Node, with the kavrel-wuvm package that
// sits beside this program importable by name. Its exit code is Node's.
//
//   kavrel-app [APPLICATION_FOLDER] [ARGUMENTS...]
//
// The application folder defaults to "app" beside the program; its entry script is the first
// of index.mjs, index.cjs and index.js there. ARGUMENTS go to the script.

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_child{0};

// Node runs in a process group of its own, so the terminal's Ctrl-C reaches it through us.
void forward_signal(int sig) {
    const int pid = g_child.load();
    if (pid > 0) ::kill(pid, sig);
}

std::optional<fs::path> entry_script(const fs::path& folder) {
    for (const char* name : {"index.mjs", "index.cjs", "index.js"}) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
    return std::nullopt;
}

int app_main(const std::vector<std::string>& args) {
    std::error_code ec;
    const fs::path program_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) {
        fmt::print(stderr, "kavrel-app: cannot find its own folder: {}\n", ec.message());
        return 1;
    }
    const fs::path modules = program_dir / "node_modules";
    const fs::path package = modules / "kavrel-wuvm";
    const fs::path folder = args.empty() ? program_dir / "app" : fs::path(args[0]);
    const auto entry = entry_script(folder);
    if (!entry) {
        fmt::print(stderr, "kavrel-app: no index.mjs, index.cjs or index.js in {}\n",
                   folder.string());
        return 2;
    }

    kavrel::platform::Command node("node");
    // The hook resolves "kavrel-wuvm" for ES modules; NODE_PATH does it for require.
    node.arg("--import").arg((package / "register.mjs").string()).arg(entry->string());
    for (std::size_t i = 1; i < args.size(); ++i) node.arg(args[i]);
    std::string node_path = modules.string();
    if (const char* old = std::getenv("NODE_PATH"); old != nullptr && *old != '\0') {
        node_path += ":";
        node_path += old;
    }
    node.env("NODE_PATH", node_path);

    auto child = kavrel::platform::spawn(node);
    if (!child) {
        fmt::print(stderr, "kavrel-app: node: {}\n", child.error().message());
        return 127;
    }
    g_child.store(child->pid());
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    auto status = child->wait();
    g_child.store(0);
    if (!status) {
        fmt::print(stderr, "kavrel-app: waiting for node: {}\n", status.error().message());
        return 1;
    }
    if (auto code = status->code()) return *code;
    return 128 + status->signal().value_or(0);
}

int app_process_main(int argc, char** argv) {
    kavrel::platform::ignore_sigpipe();
    return app_main(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

int main(int argc, char** argv) {
    return app_process_main(argc, argv);
}
