#pragma once

// How to start one agent worker process, and where the default workers are found.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::daemon {

struct WorkerCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the worker's environment

    bool operator==(const WorkerCommand&) const = default;
};

// The python worker for a daemon program at `executable`, first rule that applies:
// $KAVREL_AGENT_BIN; "kavrel-agent" beside the executable; $TOLV_PYTHON, then $TOLV_E2E_PYTHON,
// as the interpreter of "-m tolv_agent_cli"; the virtual environment of a development checkout
// (R/crates/target/... with R/packages/tolv-agent-cli and R/.venv/bin/python); else "python".
WorkerCommand python_worker_command_for_exe(const std::optional<std::filesystem::path>& executable);

// The native worker: $KAVREL_RUST_AGENT_BIN; "tolv-rust" beside the executable; else
// "tolv-rust", looked up on PATH when it is started. No arguments.
WorkerCommand rust_worker_command_for_exe(const std::optional<std::filesystem::path>& executable);

// The same for the running program.
WorkerCommand default_python_worker_command();
WorkerCommand default_rust_worker_command();

}  // namespace kavrel::daemon
