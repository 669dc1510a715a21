/*
 * Runs the toml++ parser and turns its parse_error into a failed Result with message, line and
 * column; other exceptions pass through.
 */
#include "home/toml_tree.h"

#include <fmt/format.h>

namespace kavrel::home {

Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                e.source().begin.column));
    }
}

}  // namespace kavrel::home
