#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace kavrel::testing {

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "kavrel-test-XXXXXX";
    // A test without its folder would write somewhere shared: stop here instead.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kavrel::testing
