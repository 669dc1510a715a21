#pragma once

// An operation's outcome as one comparable text, for tables of expected outcomes.

#include <string>
#include <type_traits>

#include "client/client_error.h"
#include "json/record.h"

namespace kavrel::client::testing {

// "rpc <code>" for the daemon's error, "error <display text>" for any other.
inline std::string error_text(const ClientError& error) {
    if (error.kind == ClientError::Kind::Rpc) return "rpc " + std::to_string(error.code);
    return "error " + error.message();
}

// What an operation handed back, as one comparable text: "ok <value>" or "rpc <code>".
template <class T>
std::string outcome_text(const Result<T, ClientError>& outcome) {
    if (!outcome) return error_text(outcome.error());
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "ok " + *outcome;
    } else if constexpr (std::is_same_v<T, bool>) {
        return *outcome ? "ok true" : "ok false";
    } else {
        return "ok " + json::to_text(*outcome);
    }
}

}  // namespace kavrel::client::testing
