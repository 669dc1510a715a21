#pragma once

// The open-file dialog of the script host: zenity, else kdialog, as a child process.
//
//   FileDialogOptions o{.multiple = true, .accept_label = "Attach",
//                       .filters = {{"Images", {"png", "jpg"}}}};
//   auto chosen = co_await open_file_dialog(host, o);   // paths, none when cancelled, or error

#include <coroutine>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kavrel::wuvm::host {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
    bool folders = false;   // choose folders instead of files
    bool multiple = false;  // allow more than one
    std::string accept_label;
    std::vector<FileFilter> filters;
};

// The chosen paths; none when the user cancelled; or the error's text.
using FileDialogResult = Result<std::optional<std::vector<std::string>>, std::string>;

// The dialog programs' command lines, zenity's first.
std::vector<std::vector<std::string>> file_dialog_commands(const FileDialogOptions& options);

// Runs the first dialog program that is installed and waits for the user: call it off the UI
// thread.
FileDialogResult run_file_dialog(const FileDialogOptions& options);

}  // namespace kavrel::wuvm::host
