#pragma once

// Request ids as a client writes them, and the id its reply carries: the same bytes, white
// space between tokens aside. A free value would turn the first into a float of another
// value, and 1e3 into 1000.0.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

struct WrittenId {
    std::string written;
    std::string echoed;
};

inline const std::vector<WrittenId> kWrittenIds = {
    {"18446744073709551617", "18446744073709551617"},
    {"-18446744073709551617", "-18446744073709551617"},
    {"1e3", "1e3"},
    {"1E+3", "1E+3"},
    {"1.50", "1.50"},
    {"-0", "-0"},
    {"0.1e-2", "0.1e-2"},
    {R"("text")", R"("text")"},
    {R"("\u00e9")", R"("\u00e9")"},
    {"null", "null"},
    {"[1, 2]", "[1,2]"},
    {R"({"a": 1e3})", R"({"a":1e3})"},
    {"7", "7"},
};

// Whether `reply` is a reply whose id is `id`, byte for byte.
inline bool replies_with_id(std::string_view reply, const std::string& id) {
    return reply.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",");
}

}  // namespace kavrel::testing
