/*
 * Turns one set of dialog options into argument lists for zenity and kdialog, then tries the
 * programs in that order until one can be started. The child's standard output is read to its end
 * before its exit status is collected, and the status decides between a cancelled dialog, an error
 * and a list of paths. When several paths may be chosen, both command lines ask for one per line,
 * so one splitter serves either program.
 */
#include "host/file_dialog.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace kavrel::wuvm::host {

namespace {

// Extensions png and jpg give "*.png *.jpg"; an empty list gives an empty string.
std::string patterns(const FileFilter& f) {
    std::string out;
    for (const std::string& ext : f.extensions) {
        if (!out.empty()) out += ' ';
        out += "*." + ext;
    }
    return out;
}

std::vector<std::string> zenity(const FileDialogOptions& o) {
    // zenity joins several paths with "|" unless told otherwise; the newline is what lines_of
    // splits on.
    std::vector<std::string> argv = {"zenity", "--file-selection", "--separator=\n"};
    // zenity's file chooser has no label of its own for the accept button: the title says it.
    if (!o.accept_label.empty()) argv.push_back("--title=" + o.accept_label);
    if (o.folders) argv.push_back("--directory");
    if (o.multiple) argv.push_back("--multiple");
    for (const FileFilter& f : o.filters) {
        argv.push_back(fmt::format("--file-filter={} | {}", f.name, patterns(f)));
    }
    return argv;
}

std::vector<std::string> kdialog(const FileDialogOptions& o) {
    std::vector<std::string> argv = {"kdialog"};
    if (!o.accept_label.empty()) argv.insert(argv.end(), {"--title", o.accept_label});
    if (o.folders) {
        argv.insert(argv.end(), {"--getexistingdirectory", "."});
    } else {
        argv.insert(argv.end(), {"--getopenfilename", "."});
        std::string filter;
        for (const FileFilter& f : o.filters) {
            // kdialog takes all filters in a single argument, one per line, with the patterns
            // before the name: "*.png *.jpg|Images".
            if (!filter.empty()) filter += '\n';
            filter += fmt::format("{}|{}", patterns(f), f.name);
        }
        if (!filter.empty()) argv.push_back(filter);
    }
    if (o.multiple) argv.insert(argv.end(), {"--multiple", "--separate-output"});
    return argv;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        // A read interrupted by a signal is tried again; end of file or any other error returns
        // what has arrived so far.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are skipped and a last line without a newline still counts: "/a\n\n/b" gives
        // "/a" and "/b".
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> file_dialog_commands(const FileDialogOptions& options) {
    return {zenity(options), kdialog(options)};
}

FileDialogResult run_file_dialog(const FileDialogOptions& options) {
    for (const std::vector<std::string>& argv : file_dialog_commands(options)) {
        platform::Command cmd(argv[0]);
        cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
        cmd.standard_input(platform::Stdio::null)
            .standard_output(platform::Stdio::pipe)
            .standard_error(platform::Stdio::null);
        auto child = platform::spawn(cmd);
        if (!child) {
            // Only a missing program hands over to the next one; any other failure to start ends
            // the search.
            if (child.error().failure == platform::ProcessFailure::program_not_found) continue;
            return fail(fmt::format("open-file dialog: {}: {}", argv[0], child.error().message()));
        }
        platform::Descriptor out = child->take_stdout();
        // Reading must come before wait(): a child blocked on a full pipe would never exit.
        const std::string chosen = read_to_end(out.get());
        auto status = child->wait();
        if (!status) {
            return fail(fmt::format("open-file dialog: {}: {}", argv[0], status.error().message()));
        }
        // Both programs exit 1 when the user cancels.
        if (status->code() == 1) return std::optional<std::vector<std::string>>();
        if (!status->success()) {
            return fail(
                fmt::format("open-file dialog: {} ended with {}", argv[0], status->describe()));
        }
        return std::optional<std::vector<std::string>>(lines_of(chosen));
    }
    return fail(std::string("open-file dialog: neither zenity nor kdialog is installed"));
}

}  // namespace kavrel::wuvm::host
