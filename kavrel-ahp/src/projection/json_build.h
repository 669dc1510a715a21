#pragma once

// Insertion-ordered JSON objects written the way the protocol lists their members.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace kavrel::ahp {

inline json::Value object_of(
    std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    o.reserve(members.size());
    for (const auto& [key, value] : members) o.insert(std::string(key), value);
    return o;
}

// The member added at the end of an object built with object_of.
inline void add_member(json::Value& object, std::string_view key, json::Value value) {
    object.as_object().insert(std::string(key), std::move(value));
}

}  // namespace kavrel::ahp
