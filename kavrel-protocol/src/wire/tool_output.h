#pragma once

// How a tool call's growing output is kept, the same on the daemon's cached state and on a
// client's copy of it: texts bounded from the front at a character boundary, and the progress
// lines picked out of the output.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::wire {

inline constexpr std::size_t kMaxOutputTailBytes = 65536;   // RunningTool.output_tail
inline constexpr std::size_t kMaxToolOutputBytes = 131072;  // ToolCallRecord.output
inline constexpr std::size_t kMaxProgressLines = 64;        // ToolCallRecord.progress_lines

// A tool call that has not ended yet: "running" or "pending". A turn's end settles these.
inline bool is_unsettled(std::string_view status) {
    return status == "running" || status == "pending";
}

// Appends `more` to `text`, then cuts its front so that at most `limit` bytes remain, starting
// at a character boundary.
void append_bounded(std::string& text, std::string_view more, std::size_t limit);

// Adds the progress lines of tool output `text` (those that start with ▸, ✓ or ✗ once
// trimmed) to `lines`, skipping a line equal to the last one there, keeping the newest 64.
void add_progress_lines(std::vector<std::string>& lines, std::string_view text);

}  // namespace kavrel::wire
