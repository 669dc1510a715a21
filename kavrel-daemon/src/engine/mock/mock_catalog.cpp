// What a worker would report about itself, fixed for mock sessions: the catalog in the
// session's meta and the part-by-part context report.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/mock/mock_engine.h"

namespace kavrel::daemon {

namespace {

// (id, name); the only models a mock session may be set to.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kModels{{
    {"mock-small", "Mock small"},
    {"mock-large", "Mock large"},
}};

// (name, description), as listed in the session's meta.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kCommands{{
    {"approve", "Ask about a shell command"},
    {"compact", "Compact the conversation"},
}};

// A part without a `count` leaves that member out of the report, while a zero is still written, as
// for "summaries".
struct ContextPart {
    std::string_view kind;
    std::uint64_t tokens;
    std::optional<std::uint64_t> count;
};

// The tokens add up to the estimate (10000); the first four parts to the prefix (6000).
constexpr std::array<ContextPart, 10> kContextParts{{
    {"system_prompt", 1200, std::nullopt},
    {"context_files", 900, 1},
    {"skills", 500, 3},
    {"tool_definitions", 3400, 12},
    {"user_messages", 1000, 3},
    {"assistant_text", 1500, std::nullopt},
    {"reasoning", 0, std::nullopt},
    {"tool_calls", 500, 2},
    {"tool_results", 1000, 2},
    {"summaries", 0, 0},
}};

}  // namespace

// Each list is replaced rather than added to, so filling the same meta twice leaves no duplicates.
// The other fields of the meta are not touched.
void fill_mock_session_catalog(wire::SessionMeta& meta) {
    meta.models.clear();
    for (const auto& [id, name] : kModels)
        meta.models.push_back({std::string(id), std::string(name)});
    meta.thinking_levels = {"max", "xhigh", "high", "medium", "low", "minimal", "off"};
    meta.commands.clear();
    for (const auto& [name, description] : kCommands)
        meta.commands.push_back({std::string(name), std::string(description)});
}

// Compares ids exactly: "mock-small" is accepted, its display name "Mock small" is not. It reads
// the same table as the catalog, so every model offered there is accepted here.
bool is_mock_model(std::string_view model) {
    for (const auto& [id, name] : kModels) {
        if (id == model) return true;
    }
    return false;
}

// Asking for "provider" changes the labels, not the numbers: "method" becomes "provider" in the
// counter and in each part, and the counter loses its note. Any other `count`, or none, is
// reported as "estimate".
json::Value context_breakdown_json(const std::string& session_id,
                                   const std::optional<std::string>& count) {
    const bool provider = count == "provider";
    const std::string_view method = provider ? "provider" : "estimate";

    json::Object counter;
    counter.append_new("method", method);
    if (!provider) counter.append_new("note", "no_tokenizer");

    json::Array parts;
    parts.reserve(kContextParts.size());
    for (const ContextPart& part : kContextParts) {
        json::Object o;
        o.append_new("kind", part.kind);
        o.append_new("tokens", part.tokens);
        o.append_new("method", method);
        if (part.count) o.append_new("count", *part.count);
        parts.emplace_back(std::move(o));
    }

    json::Object report;
    report.append_new("sessionId", session_id);
    report.append_new("estimator", "chars/4");
    report.append_new("counter", std::move(counter));
    report.append_new("parts", std::move(parts));
    // These totals are literals and must be changed together with kContextParts: 1200 + 900 + 500
    // + 3400 gives the prefix of 6000, and 1000 + 1500 + 500 + 1000 from the later parts brings it
    // to 10000.
    report.append_new("estimatedTokens", 10000);
    report.append_new("prefixTokens", 6000);
    // Fixed apart from the parts: 2000 above the estimate, and 6% of the size below.
    report.append_new("used", 12000);
    report.append_new("size", 200000);
    return report;
}

}  // namespace kavrel::daemon
