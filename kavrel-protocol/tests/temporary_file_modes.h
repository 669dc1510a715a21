#pragma once

// The modes that the home writers' temporary files had at their creation, before any byte was
// written, recorded for the lifetime of the object.

#include <filesystem>
#include <vector>

#include "home/atomic_write.h"
#include "support/files.h"

namespace kavrel::testing {

class TemporaryFileModes {
  public:
    TemporaryFileModes() {
        seen().clear();
        home::testing::set_temporary_file_observer(&record);
    }
    ~TemporaryFileModes() { home::testing::set_temporary_file_observer(nullptr); }
    TemporaryFileModes(const TemporaryFileModes&) = delete;
    TemporaryFileModes& operator=(const TemporaryFileModes&) = delete;

    const std::vector<unsigned>& modes() const { return seen(); }

  private:
    static std::vector<unsigned>& seen() {
        static std::vector<unsigned> modes;
        return modes;
    }
    static void record(const std::filesystem::path& temporary) {
        seen().push_back(mode_of(temporary));
    }
};

}  // namespace kavrel::testing
