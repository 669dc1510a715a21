/*
 * Builds JSON lists by filling a small local struct per entry and passing it to json::to_value.
 * The describe_json function beside each struct names its keys, so a change to the wire form
 * belongs there as well as in the struct.
 */
#include "builders/list_builders.h"

#include "config/placeholders.h"
#include "json/record.h"

namespace kavrel::daemon {
namespace {

struct ContextPartEntry {
    std::string kind;
    std::int32_t tokens = 0;
    std::string method;
    std::optional<std::int32_t> count;
};

// Kept in the struct's own namespace, where argument-dependent lookup on
// json::Of<ContextPartEntry> can find it.
constexpr auto describe_json(json::Of<ContextPartEntry>) {
    using R = ContextPartEntry;
    return json::record<R>("ContextPartEntry",                  //
                           json::member("kind", &R::kind),      //
                           json::member("tokens", &R::tokens),  //
                           json::member("method", &R::method),  //
                           json::member("count", &R::count));
}

struct NameValueEntry {
    std::string name;
    std::string value;
};

constexpr auto describe_json(json::Of<NameValueEntry>) {
    using R = NameValueEntry;
    return json::record<R>("NameValueEntry",                //
                           json::member("name", &R::name),  //
                           json::member("value", &R::value));
}

}  // namespace

json::Array context_part_entries(const std::vector<ContextPart>& parts, std::string_view method) {
    json::Array out;
    out.reserve(parts.size());
    for (const ContextPart& part : parts) {
        // The one method is repeated in each entry. The count is passed on as an optional, so a
        // count of 0 stays distinct from none.
        out.push_back(json::to_value(
            ContextPartEntry{part.kind, part.tokens, std::string(method), part.count}));
    }
    return out;
}

json::Array name_value_entries(const std::map<std::string, std::string>& entries,
                               const std::map<std::string, std::string>& variables) {
    json::Array out;
    out.reserve(entries.size());
    for (const auto& [name, value] : entries) {
        // With ROOT set to "/srv", the value "${ROOT}/x" becomes "/srv/x".
        out.push_back(json::to_value(NameValueEntry{name, expand_placeholders(value, variables)}));
    }
    return out;
}

}  // namespace kavrel::daemon
