/*
 * Offers the text to each clipboard program in turn, through a pipe to its standard input, and
 * stops at the first that exits with success. A program that cannot be started or that fails just
 * passes the turn to the next.
 */
#include "client_bridge/clipboard.h"

#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace kavrel::wuvm::client_bridge {

namespace {

// A failed write is not the end: the program's exit code says whether it took the text.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal interrupted the write before any byte went out, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::vector<std::string>> clipboard_commands() {
    return {{"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
}

bool copy_to_clipboard(std::string_view text) {
    for (const std::vector<std::string>& argv : clipboard_commands()) {
        platform::Command cmd(argv[0]);
        cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
        cmd.standard_input(platform::Stdio::pipe)
            .standard_output(platform::Stdio::null)
            .standard_error(platform::Stdio::null);
        auto child = platform::spawn(cmd);
        if (!child) continue;
        {
            // The descriptor must be gone before the wait: the program reads until end of input,
            // and with the pipe still open both sides would wait for each other.
            platform::Descriptor in = child->take_stdin();
            write_all(in.get(), text);
        }
        auto status = child->wait();
        if (status && status->success()) return true;
    }
    return false;
}

}  // namespace kavrel::wuvm::client_bridge
