/*
 * Gives a test a private directory that is deleted with its owner, and small helpers to write,
 * read and list the files in it and to check their mode bits. A test joins a relative path to the
 * directory with operator/ and hands the result to the free functions, which keep no state of
 * their own.
 */
#pragma once

// File-system fixtures for the start-up file tests.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavrel::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavrel-test-XXXXXX");
        // mkdtemp fills in the six X's in place, so path_ is taken from pattern after the call.
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st;
    // 01000000 lies outside the 07777 mask, so a failed stat can't pass for a file of mode 0.
    if (::stat(path.c_str(), &st) != 0) return 01000000;
    return st.st_mode & 07777;
}

inline std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kavrel::testing
