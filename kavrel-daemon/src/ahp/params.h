#pragma once

// The members of a method's params that every handler reads the same way, and the records of
// params whose members each fall back on their own when they are missing or of another kind.
//
//   struct DispatchActionParams {
//       Lenient<std::string> channel;      // none unless a JSON string
//       json::Value action;                // json::defaulted: null when missing
//   };
//   const auto p = lenient_params<DispatchActionParams>(params);
//   const std::string channel = p.channel.value.value_or("");

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

// The member when it is a JSON string, else -32602 "<name> is required".
Result<std::string, rpc::RpcError> required_string_param(const json::Value& params,
                                                         std::string_view name);
// The string elements of an array value; anything else gives none.
std::vector<std::string> string_array(const json::Value* value);

// A member of params that is taken only when it reads as T. Missing, or of a kind T does not
// read (null among them, unless T is json::Value), it holds none, and the params still read.
template <class T>
struct Lenient {
    std::optional<T> value;
    bool operator==(const Lenient&) const = default;
};

// Params of a record whose members are all Lenient or json::defaulted. Params that are not an
// object read as the empty record: an array is never taken for the record's array form.
template <class P>
P lenient_params(const json::Value& params) {
    if (!params.is_object()) return P{};
    auto read = json::from_value<P>(params);
    return read ? std::move(read).value() : P{};
}

}  // namespace kavrel::daemon

namespace kavrel::json {

// Read only, and from a value only: params arrive as values.
template <class T>
struct Codec<daemon::Lenient<T>> {
    static constexpr bool nullable = true;
    static bool absent(const daemon::Lenient<T>& v) { return !v.value; }
    static bool read(ValueReader&, const Value& v, daemon::Lenient<T>& out, const char* w) {
        // A reader of its own: a read that fails part way neither fails the params nor has
        // taken anything out of `v`.
        ValueReader trial;
        out.value.emplace();
        if (!Codec<T>::read(trial, v, *out.value, w)) out.value.reset();
        return true;
    }
};

}  // namespace kavrel::json
