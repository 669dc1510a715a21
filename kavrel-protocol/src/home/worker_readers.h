#pragma once

// The agent workers' own JSON for token usage and file edits (camelCase members), read into
// the protocol's records. Neither reader fails: a shape that is not as expected gives nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "wire/session_records.h"

namespace kavrel::home {

// The size limit the engine gives `collect_diff_entries` for a finished tool call.
inline constexpr std::size_t kMaxDiffBytes = 1048576;

// The usage of a worker's answer to a prompt: "inputTokens" and "outputTokens" must be
// non-negative integers, not both 0; "totalTokens" is 0 when missing (never computed); the
// cache and thought counters are absent when missing or not non-negative integers.
std::optional<wire::TokenUsage> parse_usage_object(const json::Value& usage);

// The "diff" entries of a tool call's content array, in order, each through
// `parse_edit_entry`; empty when the content is not an array.
std::vector<wire::FileDiff> collect_diff_entries(const json::Value& content,
                                                 std::size_t limit_bytes);

// One edit: a non-empty "path" and "newText" text, "oldText" when it is text, with the two
// texts together no longer than `limit_bytes`; nothing otherwise. Texts are never shortened.
std::optional<wire::FileDiff> parse_edit_entry(const json::Value& entry, std::size_t limit_bytes);

// The byte count Base64 data (an image's) stands for, from its trimmed, unpadded length alone.
std::uint64_t base64_decoded_len(std::string_view data);

}  // namespace kavrel::home
