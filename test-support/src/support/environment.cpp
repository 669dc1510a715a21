/*
 * Changes environment variables and the umask for the whole process and restores them in
 * destructors.
 */
#include "support/environment.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kavrel::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
    // Setting a variable from 1 to 2 and then 3 saves 1 and 2; undoing backwards ends at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv or unsetenv can invalidate the pointer.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(old_);
}

}  // namespace kavrel::testing
