/*
 * Builds one JSON array per pair, first text before second, and collects them in order; no pairs
 * give an empty array, not null.
 */
#include "codec/requests.h"

namespace kavrel::client::codec {

json::Value string_pairs_to_value(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json::Array list;
    list.reserve(pairs.size());
    for (const auto& [first, second] : pairs) {
        json::Array pair;
        pair.reserve(2);
        pair.emplace_back(first);
        pair.emplace_back(second);
        list.emplace_back(std::move(pair));
    }
    return json::Value(std::move(list));
}

}  // namespace kavrel::client::codec
