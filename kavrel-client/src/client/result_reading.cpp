/*
 * Picks one named member out of a request's outcome, or packs members into a params object. The
 * member readers pass a failed outcome on first and then look through member_of, so a missing
 * member, a result that is not an object and a value of the wrong type all end in the same
 * default.
 */
#include "client/result_reading.h"

namespace kavrel::client::reading {

namespace {

const json::Value* member_of(const json::Value& result, std::string_view member) {
    const json::Object* o = result.if_object();
    return o ? o->find(member) : nullptr;
}

}  // namespace

Result<std::string, ClientError> member_text(Reply&& reply, std::string_view member,
                                             std::string fallback) {
    if (!reply) return fail(std::move(reply).error());
    const json::Value* value = member_of(*reply, member);
    if (value && value->is_string()) return value->as_string();
    return fallback;
}

Result<bool, ClientError> member_flag(Reply&& reply, std::string_view member) {
    if (!reply) return fail(std::move(reply).error());
    const json::Value* value = member_of(*reply, member);
    return value && value->is_bool() && value->as_bool();
}

Result<void, ClientError> ignored(Reply&& reply) {
    if (!reply) return fail(std::move(reply).error());
    return {};
}

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    o.reserve(members.size());
    // Initializer list elements are const, so each value is copied here, not moved.
    for (const auto& [name, value] : members) o.insert(std::string(name), value);
    return json::Value(std::move(o));
}

}  // namespace kavrel::client::reading
