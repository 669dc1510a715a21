#pragma once

// The "/context" card: how full the model's context window is and what fills it, rendered as
// markdown from the agent's context report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kavrel::ahp {

enum class ContextCommand { plain, exact, usage };

// "/context", "/context exact" (any case), "/context" with anything else; nothing when the text
// is not the command.
std::optional<ContextCommand> parse_context_command(std::string_view text);

struct ContextPart {
    std::string kind;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;
    std::string method;  // "estimate" when the report names none
};

std::optional<ContextPart> read_context_part(const json::Value& element);

std::string_view part_colour(std::string_view kind);
std::string format_token_count(std::uint64_t n);
std::string format_share(std::uint64_t part, std::uint64_t total);
std::string escape_markdown(std::string_view text);

// Nothing when the report's "parts" is not an array.
std::optional<std::string> render_context_card(const json::Value& report, bool exact);

}  // namespace kavrel::ahp
