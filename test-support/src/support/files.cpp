/*
 * Prepares and inspects test files through small helpers that build on each other: both script
 * writers go through write_text, and read_text is read_text_if_any with absence flattened to empty
 * text.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavrel::testing {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    return read_text_if_any(path).value_or(std::string());
}

std::optional<std::string> read_text_if_any(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file makes this insertion set the failbit on text, but str() still gives an empty
    // string rather than nothing.
    text << in.rdbuf();
    return text.str();
}

void write_script(const std::filesystem::path& path, const std::string& body,
                  std::filesystem::perms perms) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, perms);
}

void write_recording_script(const std::filesystem::path& path, const std::filesystem::path& record,
                            const std::string& then) {
    // The path lands between single quotes in the script, so it must not contain one itself. Run
    // with a and b in /w, the script records the lines a, b and /w.
    const std::string out = record.string();
    // mv by its full path: a test's PATH may hold nothing but its fakes.
    write_script(path, "printf '%s\\n' \"$@\" > '" + out + ".tmp'\npwd >> '" + out +
                           ".tmp'\n/usr/bin/mv '" + out + ".tmp' '" + out + "'\n" + then);
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st;
    // This value lies outside the 07777 mask, so no real mode can equal it.
    if (::stat(path.c_str(), &st) != 0) return 01000000;
    return st.st_mode & 07777;
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string canonical_text(const std::filesystem::path& path) {
    // Symbolic links are resolved, and a path that does not exist throws.
    return std::filesystem::canonical(path).string();
}

}  // namespace kavrel::testing
