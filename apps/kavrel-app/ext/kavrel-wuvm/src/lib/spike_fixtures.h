#pragma once

// Generated test texts for the interface: 200 markdown chunks that stress streaming rendering
// (CJK, emphasis, a task list, code spans and fences in three languages), a large multi-file
// unified diff, and the percentile rule the DaemonBridge benchmarks report with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/descriptors.h"

namespace kavrel::wuvm {

inline constexpr std::uint32_t kMarkdownChunkCount = 200;

std::string markdown_chunk(std::uint32_t index);
std::string full_markdown();
// None when the text cannot be held (its reservation of files × hunks × 600 bytes overflows
// or cannot be had).
std::optional<std::string> large_multifile_diff(std::uint32_t files, std::uint32_t hunks);
// Pieces ended by a line feed, and a last piece without one when it is not empty.
std::uint64_t line_count(std::string_view text);

// Sorted ascending, index round((n - 1) × p) limited to n - 1, the value rounded to two
// decimals (halves away from zero). `samples` must not be empty.
double percentile(const std::vector<double>& sorted, double p);
double round2(double v);

extern const host::NamespaceDescriptor kSpikeFixtures;

}  // namespace kavrel::wuvm
