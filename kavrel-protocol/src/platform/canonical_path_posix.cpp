/*
 * Resolves a path with realpath, which allocates the result itself when given a null buffer; the
 * unique_ptr frees it once the path has copied the text.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/canonical_path.h"

namespace kavrel::platform {

Result<std::filesystem::path> plain_canonical_path(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return fail(std::system_category().message(errno));
    return std::filesystem::path(resolved.get());
}

}  // namespace kavrel::platform
