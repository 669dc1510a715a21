/*
 * Readers for members of a method's params: one fails when the member is unusable, the other drops
 * what is not a string.
 */
#include "ahp/params.h"

#include "ahp/errors.h"

namespace kavrel::daemon {

Result<std::string, rpc::RpcError> required_string_param(const json::Value& params,
                                                         std::string_view name) {
    const json::Object* object = params.if_object();
    // Null for params that are no object too, so both cases end in the same error.
    const json::Value* member = object ? object->find(name) : nullptr;
    if (member == nullptr || !member->is_string()) {
        return fail(ahp_error::required(name));
    }
    return member->as_string();
}

std::vector<std::string> string_array(const json::Value* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const json::Value& element : value->as_array()) {
        if (element.is_string()) out.push_back(element.as_string());
    }
    return out;
}

}  // namespace kavrel::daemon
