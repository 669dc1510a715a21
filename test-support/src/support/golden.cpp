/*
 * Turns a JSON text into a free value, or throws std::runtime_error carrying both the text and the
 * parser's error.
 */
#include "support/golden.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "json/reader.h"

namespace kavrel::testing {

json::Value parse_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        throw std::runtime_error("not JSON: " + std::string(text) + ": " + value.error().text());
    }
    return std::move(value).value();
}

}  // namespace kavrel::testing
