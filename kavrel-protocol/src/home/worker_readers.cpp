/*
 * Turns parsed worker JSON into token usage and file diff records, and works out the byte length
 * of Base64 text. Each record reader looks members up by name and checks them before filling a
 * record. The diff collector hands its entries to the single-edit reader, so both apply the same
 * size rule.
 */
#include "home/worker_readers.h"

#include <string>
#include <string_view>

#include "text/characters.h"

namespace kavrel::home {
namespace {

// A counter counts only as a JSON number holding a non-negative integer, written without a
// fraction or an exponent.
std::optional<std::uint64_t> counter(const json::Value& object, std::string_view key) {
    // A missing key and a member that is no such integer both give nothing, so callers cannot tell
    // them apart.
    const json::Value* v = object.find(key);
    return v ? v->if_u64() : std::nullopt;
}

}  // namespace

std::optional<wire::TokenUsage> parse_usage_object(const json::Value& usage) {
    if (!usage.is_object()) return std::nullopt;
    const auto input = counter(usage, "inputTokens");
    const auto output = counter(usage, "outputTokens");
    if (!input || !output) return std::nullopt;
    if (*input == 0 && *output == 0) return std::nullopt;
    wire::TokenUsage out;
    out.input_tokens = *input;
    out.output_tokens = *output;
    out.total_tokens = counter(usage, "totalTokens").value_or(0);
    out.cache_read_tokens = counter(usage, "cachedReadTokens");
    out.cache_write_tokens = counter(usage, "cachedWriteTokens");
    out.thought_tokens = counter(usage, "thoughtTokens");
    return out;
}

std::vector<wire::FileDiff> collect_diff_entries(const json::Value& content,
                                                 std::size_t limit_bytes) {
    std::vector<wire::FileDiff> diffs;
    const json::Array* entries = content.if_array();
    if (!entries) return diffs;
    for (const json::Value& entry : *entries) {
        const std::string* type = entry.find_string("type");
        if (!type || *type != "diff") continue;
        // A refused entry, for example one over the limit, is left out without ending the loop, so
        // later diffs are still collected.
        if (auto diff = parse_edit_entry(entry, limit_bytes)) diffs.push_back(std::move(*diff));
    }
    return diffs;
}

std::optional<wire::FileDiff> parse_edit_entry(const json::Value& entry, std::size_t limit_bytes) {
    const std::string* path = entry.find_string("path");
    const std::string* old_text = entry.find_string("oldText");
    const std::string* new_text = entry.find_string("newText");
    if (!path || !new_text || path->empty()) return std::nullopt;
    const std::size_t old_size = old_text ? old_text->size() : 0;
    // The first test keeps the subtraction from wrapping below zero, and subtracting avoids a sum
    // that could overflow. With a limit of 10 and 6 new bytes, 4 old bytes pass and 5 do not.
    if (new_text->size() > limit_bytes || old_size > limit_bytes - new_text->size()) {
        return std::nullopt;
    }
    wire::FileDiff diff;
    diff.path = *path;
    if (old_text) diff.old_text = *old_text;
    diff.new_text = *new_text;
    return diff;
}

std::uint64_t base64_decoded_len(std::string_view data) {
    data = text::trim_white_space(data);
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    const std::uint64_t n = data.size();
    // Four characters carry three bytes. "QUI=" leaves 3 characters, so 0 + 9 / 4 gives 2 bytes.
    return n / 4 * 3 + n % 4 * 3 / 4;
}

}  // namespace kavrel::home
