#pragma once

// Readers of the loosely shaped lists in worker messages: option choices, slash commands, tool
// output items, Base64 sizes. None fails: a missing member, or one of the wrong JSON type,
// counts as absent, so a malformed message gives a shorter result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

// What is sent back to the worker, and what a client shows.
struct ConfigChoice {
    std::string value;
    std::string name;
    bool operator==(const ConfigChoice&) const = default;
};

// The choices of a configuration option, groups flattened one level, in order.
std::vector<ConfigChoice> config_option_choices(const json::Value& option);

// The commands of an "available_commands_update", in order, unusable entries dropped.
std::vector<wire::SlashCommand> available_commands(const json::Value& update);

// The texts of the content items of type "content" holding text, joined by "\n".
std::string join_text_lines(const json::Value& content);

// Whether the update's "content" holds an item of type "terminal".
bool has_terminal_content(const json::Value& update);

// Small lookups the readers of worker messages share.
// The member `name` of `value` when it is a text.
const std::string* text_member(const json::Value& value, std::string_view name);
// The value at a JSON pointer ("/content/text"); only "/"-separated member names, no escapes.
const json::Value* find_pointer(const json::Value& value, std::string_view pointer);
// The text at a JSON pointer.
const std::string* text_at(const json::Value& value, std::string_view pointer);

}  // namespace kavrel::daemon
