/*
 * Generates deterministic texts from plain indices, so the same arguments give the same bytes on
 * each run. Single chunks and the full document share append_chunk, which means that joining
 * chunks 0 to 199 equals the full text. The second half wraps these generators as host callbacks:
 * they read arguments, turn failures into host errors and are published through the member table
 * at the end.
 */
#include "lib/spike_fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>

#include "host/args.h"

namespace kavrel::wuvm {

namespace {

// The framework's base UI module, as the chunks' task line names it.
constexpr std::string_view kBaseUiModule = "wuvm";

// Opens a code fence but leaves it open; append_chunk writes the closing one. The language follows
// i modulo 3: chunk 0 is Rust, 1 Python, 2 TSX. Doubled braces in the format strings come out as
// single ones.
void append_code(std::string& out, std::uint32_t i) {
    switch (i % 3) {
        case 0:
            fmt::format_to(std::back_inserter(out),
                           "```rust\n"
                           "fn step_{0}(seq: u64) -> Result<u64, String> {{\n"
                           "    let next = seq.saturating_add(1);\n"
                           "    Ok(next)\n"
                           "}}\n",
                           i);
            break;
        case 1:
            fmt::format_to(std::back_inserter(out),
                           "```python\n"
                           "async def step_{0}(seq: int) -> dict[str, int]:\n"
                           "    return {{\"seq\": seq + 1, \"chunk\": {0}}}\n",
                           i);
            break;
        default:
            fmt::format_to(std::back_inserter(out),
                           "```tsx\n"
                           "export function Step{0}(props: {{ seq: number }}) {{\n"
                           "  return <Text>{{`seq=${{props.seq}}`}}</Text>;\n"
                           "}}\n",
                           i);
            break;
    }
}

void append_chunk(std::string& out, std::uint32_t i) {
    // Integer division rounds down: chunk 0 shows 0%, chunk 1 shows 1% and chunk 199 shows 100%.
    // The index has no limit here, so chunk 399 shows 200%.
    const std::uint32_t progress = (i + 1) * 100 / kMarkdownChunkCount;
    fmt::format_to(std::back_inserter(out),
                   "### Chunk {0}: **进度：**{1}% (`event_seq={2}`)\n"
                   "\n"
                   "- 验证流式 Markdown 块缓存与 CJK 强调（中文 / 日本語 / 한국어）\n"
                   "- 任务检查项：[x] `{3}` `TextView` 增量解析第 {0} 节\n"
                   "\n",
                   i, progress, i + 1, kBaseUiModule);
    append_code(out, i);
    // Ends the fence that append_code opened; without it the next chunk's heading would be read as
    // code.
    out += "```\n\n";
}

}  // namespace

std::string markdown_chunk(std::uint32_t index) {
    std::string out;
    append_chunk(out, index);
    return out;
}

std::string full_markdown() {
    std::string out;
    // A starting capacity that saves regrowth, not a limit on the length.
    out.reserve(64000);
    for (std::uint32_t i = 0; i < kMarkdownChunkCount; ++i) append_chunk(out, i);
    return out;
}

std::optional<std::string> large_multifile_diff(std::uint32_t files, std::uint32_t hunks) {
    std::uint64_t reserve = 0;
    // The default 12 files with 8 hunks reserve 57600 bytes. Two 32-bit counts multiplied fit in
    // 64 bits, but the factor 600 can push the product over.
    if (__builtin_mul_overflow(std::uint64_t{files}, std::uint64_t{hunks}, &reserve) ||
        __builtin_mul_overflow(reserve, std::uint64_t{600}, &reserve)) {
        return std::nullopt;
    }
    std::string out;
    try {
        if (reserve > out.max_size()) return std::nullopt;
        // The reservation is only a starting size: with 0 hunks it is 0 bytes although file
        // headers are still written. Later growth can fail too, which is why the try block spans
        // the whole generation.
        out.reserve(reserve);
        auto to = std::back_inserter(out);
        static constexpr std::string_view kExtensions[] = {"rs", "py", "tsx"};
        for (std::uint32_t f = 0; f < files; ++f) {
            const std::string path =
                fmt::format("crates/kavrel-daemon/src/module_{:02}.{}", f, kExtensions[f % 3]);
            fmt::format_to(to, "diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", path);
            for (std::uint32_t h = 0; h < hunks; ++h) {
                // Hunks start 40 lines apart, at 1, 41, 81. The multiplication is done in 64 bits
                // so that a large hunk index does not wrap.
                const std::uint64_t s = std::uint64_t{h} * 40 + 1;
                // The counts must match the loops below: 3 + 6 context lines and 5 removed make 14
                // old lines, and the same context with 7 added makes 16 new ones. Change a loop
                // bound and the header has to follow.
                fmt::format_to(to, "@@ -{0},14 +{0},16 @@ fn handler_{1}_{2}(ctx: &Context)\n", s,
                               f, h);
                for (int j = 0; j < 3; ++j) {
                    fmt::format_to(to, " // context before file={} hunk={} line={}\n", f, h, j);
                }
                for (int j = 0; j < 5; ++j) {
                    fmt::format_to(to,
                                   "-let legacy_{0} = old_dispatch({1}, {2}, {0}); // deprecated "
                                   "path\n",
                                   j, f, h);
                }
                for (int j = 0; j < 7; ++j) {
                    fmt::format_to(to,
                                   "+let guarded_{0} = trusted_repo_gate({1}, {2}, {0})?; // RM-3 "
                                   "enforced\n",
                                   j, f, h);
                }
                for (int j = 0; j < 6; ++j) {
                    fmt::format_to(to, " // context after file={} hunk={} line={}\n", f, h, j);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    return out;
}

std::uint64_t line_count(std::string_view text) {
    const auto ended = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    // "a\nb" counts 2, "a\n" counts 1 and an empty text 0. The empty test comes first because
    // back() needs a character.
    return ended + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

double round2(double v) {
    return std::round(v * 100) / 100;
}

// Expects the caller to have sorted the values. For 10 values and p = 0.95, 9 × 0.95 = 8.55 rounds
// to index 9, the largest. An empty vector breaks the precondition: n - 1 would wrap around and
// the index would point outside the data.
double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t n = sorted.size();
    const auto index = std::min<std::size_t>(
        static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * p)), n - 1);
    return round2(sorted[index]);
}

namespace {

using host::Args;
using host::HostResult;
using host::Returned;
using host::Value;

HostResult<Returned> chunk_count(host::CallContext&) {
    return Returned(Value(double{kMarkdownChunkCount}));
}

HostResult<Returned> chunk(host::CallContext& call) {
    auto index = Args(call).u32(0);
    if (!index) return fail(index.error());
    // The index is not checked against the chunk count, so 200 and above also yield a chunk.
    return Returned(Value(markdown_chunk(*index)));
}

HostResult<Returned> whole(host::CallContext&) {
    return Returned(Value(full_markdown()));
}

HostResult<Returned> diff(host::CallContext& call) {
    Args args(call);
    auto files = args.optional_u32(0);
    if (!files) return fail(files.error());
    auto hunks = args.optional_u32(1);
    if (!hunks) return fail(hunks.error());
    // Only absent arguments take the defaults 12 and 8. An explicit 0 stays 0, and 0 files give an
    // empty text.
    const std::uint32_t f = files->value_or(12), h = hunks->value_or(8);
    auto text = large_multifile_diff(f, h);
    if (!text) {
        // The generator reports only that the text cannot be held, so the message is composed
        // here, where the call's context and both counts are known.
        return fail(
            host::HostError{host::ErrorKind::range_error,
                            fmt::format("{}: a diff of {} files with {} hunks each is too large",
                                        call.context(), f, h)});
    }
    return Returned(Value(std::move(*text)));
}

// Resident memory is not measured.
HostResult<Returned> rss_kib(host::CallContext&) {
    return Returned(Value(0.0));
}

// The flag is true for the two parameters that diff reads with optional_u32 and false for the
// index that chunk requires; the tables and the callbacks have to agree.
constexpr host::ParamSpec kIndex[] = {{"index", "", false}};
constexpr host::ParamSpec kDiff[] = {{"fileCount", "", true}, {"hunksPerFile", "", true}};

using host::MemberForm;
using host::MemberKind;
using host::no_class_refs;

constexpr host::MemberEntry kMembers[] = {
    {MemberKind::plain,
     chunk_count,
     "markdownChunkCount",
     "",
     {},
     no_class_refs,
     true,
     MemberForm::constructor},
    {MemberKind::plain, chunk, "markdownChunk", "", kIndex, no_class_refs, true,
     MemberForm::constructor},
    {MemberKind::plain,
     whole,
     "fullMarkdown",
     "",
     {},
     no_class_refs,
     true,
     MemberForm::constructor},
    {MemberKind::plain, diff, "largeMultifileDiff", "", kDiff, no_class_refs, true,
     MemberForm::constructor},
    {MemberKind::plain, rss_kib, "rssKib", "", {}, no_class_refs, true, MemberForm::constructor},
};

}  // namespace

const host::NamespaceDescriptor kSpikeFixtures{"SpikeFixtures", "kavrel_wuvm::SpikeFixtures",
                                               kMembers};

}  // namespace kavrel::wuvm
