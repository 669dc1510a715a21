/*
 * Renders the agent's JSON context report as a markdown card: a headline, a ten-by-ten grid of
 * squares, a table of parts and closing sentences on how the counts were made. The small readers
 * turn each field into an optional value, so a missing or malformed field falls back to a default,
 * and only a report without a "parts" array yields no card. Valid parts are collected first; their
 * sum then drives the split of squares, while the report's own total, when given, drives the
 * shares in the table. Strings taken from the report go through escape_markdown before they are
 * written. Parsing the command text is a separate entry point, and no function keeps state between
 * calls.
 */
#include "projection/context_card.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::ahp {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Fills the grid cells that no part claims, and marks the "Free" row.
constexpr std::string_view kFree = "\u2B1C";

// How a known kind is shown. Either both count words are set or both are empty; the row code tests
// only the singular.
struct KindStyle {
    std::string_view kind;
    std::string_view square;
    std::string_view label;
    std::string_view one;  // empty: no count unit
    std::string_view many;
};

// Kinds are matched exactly, case included. The order here has no effect on the card, which
// follows the order of the report.
constexpr KindStyle kKinds[] = {
    {"system_prompt", "\u2B1B", "System prompt", "", ""},
    {"context_files", "\U0001F7EB", "Project files", "file", "files"},
    {"skills", "\U0001F7EA", "Skills", "skill", "skills"},
    {"tool_definitions", "\U0001F7E6", "Tool definitions", "tool", "tools"},
    {"user_messages", "\U0001F7E9", "Your messages", "message", "messages"},
    {"assistant_text", "\U0001F7E8", "Replies", "", ""},
    {"reasoning", "\U0001F7E1", "Reasoning", "", ""},
    {"tool_calls", "\U0001F7E7", "Tool calls", "call", "calls"},
    {"tool_results", "\U0001F7E5", "Tool results", "result", "results"},
    {"summaries", "\U0001F7E3", "Summaries", "summary", "summaries"},
};
// Shared by all kinds outside the table, so two unknown kinds look alike in the grid and differ
// only by name in their rows.
constexpr std::string_view kOtherSquare = "\U0001F533";

// Null means an unknown kind, which callers must handle; otherwise the pointer is to static data
// and does not expire.
const KindStyle* style_of(std::string_view kind) {
    for (const auto& s : kKinds) {
        if (s.kind == kind) return &s;
    }
    return nullptr;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test subtracts instead of adding because kMax - b cannot wrap, while a + b can. With a =
    // kMax - 1 and b = 3, a exceeds kMax - 3 and the result is kMax.
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// A count as the report gives it: an unsigned integer as it is; any other number rounded,
// halves away from zero, when it is finite and not negative, and capped at the largest count.
std::optional<std::uint64_t> read_count(const json::Value* v) {
    if (!v) return std::nullopt;
    if (auto u = v->if_u64()) return *u;
    double d;
    // A negative integer is converted only so that the range check below refuses it together with
    // negative floats.
    if (v->kind() == json::Kind::negative_int) {
        d = static_cast<double>(v->as_i64());
    } else if (v->kind() == json::Kind::floating) {
        d = v->as_f64();
    } else {
        return std::nullopt;
    }
    // This must come before the cast, since converting NaN or a negative out-of-range double to an
    // unsigned integer is undefined. It also precedes the rounding, so -0.3 is refused and does
    // not become 0.
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    double r = std::round(d);
    // The bound is 2^64, written out because kMax has no exact double form. Anything at or above
    // it would overflow the cast.
    if (r >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(r);
}

// Trimmed and cut to 200 characters; empty counts as absent.
std::optional<std::string> read_label(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    // Trimming comes first so that leading blanks do not use up the 200 characters.
    std::string_view t = text::utf8::take_chars(text::trim_white_space(v->as_string()), 200);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The size must not be zero; the card calls this only with a known window. 50000 of 200000 gives
// "25.00", and usage beyond the window gives more than 100.
std::string percent_two(std::uint64_t n, std::uint64_t size) {
    return fmt::format("{:.2f}", static_cast<double>(n) / static_cast<double>(size) * 100.0);
}

// How the token counts were obtained. The defaults describe a report without a counter, which is
// shown as an estimate.
struct Counter {
    std::string method = "estimate";
    std::optional<std::string> tokenizer;
    std::optional<std::string> note;
    std::optional<std::string> detail;
};

Counter read_counter(const json::Value* v) {
    Counter c;
    if (!v || !v->is_object()) return c;
    if (auto m = read_label(v->find("method"))) c.method = *m;
    c.tokenizer = read_label(v->find("tokenizer"));
    c.note = read_label(v->find("note"));
    c.detail = read_label(v->find("detail"));
    return c;
}

// Splits the filled squares among the parts by largest remainder, so the rounded cells still add
// up to the wanted number. With tokens 5, 3, 1 and 10 squares the shares are 5.56, 3.33 and 1.11;
// the floors give 9, and the one left goes to the first part: 6, 3, 1.
std::vector<std::uint64_t> cells_per_part(const std::vector<ContextPart>& parts,
                                          std::uint64_t filled, std::uint64_t weight) {
    std::vector<std::uint64_t> cells(parts.size(), 0);
    // Avoids dividing by zero when no part has tokens. The grid then stays free, even if the
    // report gives a total of its own.
    if (weight == 0) return cells;
    std::vector<double> fraction(parts.size());
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The product is taken in double because tokens times squares could overflow 64 bits.
        double share = static_cast<double>(parts[i].tokens) * static_cast<double>(filled) /
                       static_cast<double>(weight);
        double whole = std::floor(share);
        cells[i] = static_cast<std::uint64_t>(whole);
        fraction[i] = share - whole;
        given += cells[i];
    }
    // When the weight was capped at kMax, the floors can add up to more than the filled squares; a
    // plain subtraction would then wrap to a huge count.
    std::uint64_t missing = saturating_sub(filled, given);
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    // Stability makes ties predictable: two equal parts sharing 3 squares have 1.5 each, and the
    // one listed first gets the extra.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fraction[a] > fraction[b]; });
    for (std::size_t i : order) {
        if (missing == 0) break;
        // A part without tokens has no table row, so a square for it would have nothing to explain
        // it.
        if (parts[i].tokens == 0) continue;
        ++cells[i];
        --missing;
    }
    return cells;
}

// Expects tokenizer_label to be escaped already; the detail and an unknown note are escaped here.
// Results begin with a space because they are appended to a finished sentence.
std::string note_text(const Counter& counter, const std::string& tokenizer_label) {
    if (!counter.note) return {};
    std::string detail = counter.detail ? ": " + escape_markdown(*counter.detail) : std::string();
    const std::string& note = *counter.note;
    if (note == "downloading") {
        return " The tokenizer " + tokenizer_label + " is downloading; ask again soon.";
    }
    if (note == "no_tokenizer") {
        return " No tokenizer is known for this model; /context exact asks the provider where it "
               "can count.";
    }
    if (note == "download_off") {
        // Literal text does not pass through escape_markdown, so its underscores carry their own
        // backslashes.
        return " Tokenizer downloads are off (KAVREL\\_TOKENIZER\\_DOWNLOAD=0).";
    }
    if (note == "download_failed") {
        return " The tokenizer " + tokenizer_label + " could not be downloaded" + detail + ".";
    }
    if (note == "library_missing") {
        return " The agent lacks the tokenizers library (tolv-agent-cli-lc\\[tokens\\]).";
    }
    if (note == "provider_failed") return " The provider's count failed" + detail + ".";
    if (note == "provider_unsupported") return " The provider of this model cannot count tokens.";
    // An unknown note is shown as it came: "rate_limit" with detail "wait" reads " (rate\_limit:
    // wait)".
    return " (" + escape_markdown(note) + detail + ")";
}

}  // namespace

std::optional<ContextCommand> parse_context_command(std::string_view text) {
    constexpr std::string_view command = "/context";
    std::string_view t = text::trim_white_space(text);
    if (!t.starts_with(command)) return std::nullopt;
    std::string_view rest = t.substr(command.size());
    if (!rest.empty()) {
        // The name must end at white space, so "/contexts" is not this command. A whole code point
        // is decoded because a white-space character can take several bytes.
        if (!text::is_white_space(text::utf8::decode(rest, 0).value)) return std::nullopt;
    }
    // No other upper-case letter lowers into one of these five, so ASCII folding decides it.
    std::string word = text::ascii_lower(text::trim_white_space(rest));
    if (word.empty()) return ContextCommand::plain;
    // The whole remainder is compared, so "/context exact now" counts as usage.
    if (word == "exact") return ContextCommand::exact;
    return ContextCommand::usage;
}

// Kind and tokens are required, and a part without either is dropped by the card and adds nothing
// to the weight. The count may be absent.
std::optional<ContextPart> read_context_part(const json::Value& element) {
    auto kind = read_label(element.find("kind"));
    if (!kind) return std::nullopt;
    auto tokens = read_count(element.find("tokens"));
    if (!tokens) return std::nullopt;
    ContextPart part;
    part.kind = std::move(*kind);
    part.tokens = *tokens;
    part.count = read_count(element.find("count"));
    part.method = read_label(element.find("method")).value_or("estimate");
    return part;
}

std::string_view part_colour(std::string_view kind) {
    const KindStyle* s = style_of(kind);
    return s ? s->square : kOtherSquare;
}

std::string format_token_count(std::uint64_t n) {
    if (n < 1000) return std::to_string(n);
    // The one-decimal form stops where whole thousands round to 100: 99499 gives "99.5k" and 99500
    // gives "100k".
    if (n < 99'500) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
    if (n < 1'000'000) return std::to_string((n + 500) / 1000) + "k";
    return fmt::format("{:.1f}m", static_cast<double>(n) / 1'000'000.0);
}

std::string format_share(std::uint64_t part, std::uint64_t total) {
    if (total == 0) return "-";
    double x = static_cast<double>(part) / static_cast<double>(total) * 100.0;
    // Keeps a small part from reading as 0.0%: 1 of 10000 is 0.01% and is shown as "0.1%".
    if (part != 0) x = std::max(x, 0.1);
    if (x < 10) return fmt::format("{:.1f}%", x);
    return fmt::format("{:.0f}%", x);
}

std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough for UTF-8, because bytes of multi-byte characters never equal
    // an ASCII one. Line breaks become spaces since they would end a table row, and a bare pipe
    // would open a new cell.
    for (char c : text) {
        switch (c) {
            case '\n':
            case '\r':
                out.push_back(' ');
                break;
            case '!':
            case '#':
            case '*':
            case '<':
            case '>':
            case '[':
            case '\\':
            case ']':
            case '_':
            case '`':
            case '|':
            case '~':
                out.push_back('\\');
                out.push_back(c);
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> render_context_card(const json::Value& report, bool exact) {
    const json::Value* list = report.find("parts");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<ContextPart> parts;
    for (const auto& element : list->as_array()) {
        if (auto part = read_context_part(element)) parts.push_back(std::move(*part));
    }
    std::uint64_t weight = 0;
    for (const auto& p : parts) weight = saturating_add(weight, p.tokens);
    std::uint64_t total = read_count(report.find("estimatedTokens")).value_or(weight);
    std::uint64_t prefix = read_count(report.find("prefixTokens")).value_or(0);
    std::optional<std::uint64_t> used = read_count(report.find("used"));
    // A window of 0 tokens is no window.
    const std::uint64_t window = read_count(report.find("size")).value_or(0);
    const bool sized = window != 0;
    Counter counter = read_counter(report.find("counter"));
    // The provider's figure wins over the estimate for the grid and the free row.
    std::uint64_t shown = used.value_or(total);

    std::string out = "**";
    out += exact ? "Context (the provider's count)" : "Context";
    out += "**: ";
    // A tilde marks a headline figure that is estimated. With 50000 used of 200000 it reads "50.0k
    // / 200k tokens (25.00%)".
    if (sized && used) {
        out += format_token_count(*used) + " / " + format_token_count(window) + " tokens (" +
               percent_two(*used, window) + "%)";
    } else if (sized) {
        out += "~" + format_token_count(total) + " / " + format_token_count(window) + " tokens (" +
               percent_two(total, window) + "%, estimated before the first reply)";
    } else if (used) {
        out += format_token_count(*used) + " tokens (the model declares no context window)";
    } else {
        out += "~" + format_token_count(total) + " tokens (the model declares no context window)";
    }
    out += "\n\n";

    std::uint64_t filled;
    // With a window each square stands for one percent of it, so 25.3% fills 25. Without one the
    // whole grid shows how the tokens divide among the parts.
    if (sized) {
        double share = static_cast<double>(shown) / static_cast<double>(window) * 100.0;
        filled = static_cast<std::uint64_t>(std::min(std::round(share), 100.0));
    } else {
        filled = total != 0 ? 100 : 0;
    }
    std::vector<std::uint64_t> cells = cells_per_part(parts, filled, weight);
    std::vector<std::string_view> squares;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The limit of 100 matters when a capped weight hands out more cells than the grid has.
        for (std::uint64_t c = 0; c < cells[i] && squares.size() < 100; ++c) {
            squares.push_back(part_colour(parts[i].kind));
        }
    }
    while (squares.size() < 100) squares.push_back(kFree);
    for (std::size_t row = 0; row < 10; ++row) {
        for (std::size_t col = 0; col < 10; ++col) out += squares[row * 10 + col];
        // Two spaces before the newline force a line break in markdown; without them the rows
        // would run together.
        out += row < 9 ? "  \n" : "\n\n";
    }

    out += "| Part | Tokens | Share |\n| --- | ---: | ---: |\n";
    bool estimated_part = false;
    for (const auto& part : parts) {
        if (part.tokens == 0) continue;
        const KindStyle* style = style_of(part.kind);
        std::string label = style ? std::string(style->label) : escape_markdown(part.kind);
        std::string_view one = style ? style->one : "item";
        std::string_view many = style ? style->many : "items";
        std::string count_text;
        if (!one.empty() && part.count) {
            count_text = fmt::format(" ({} {})", *part.count, *part.count == 1 ? one : many);
        }
        // Marks a part only when the rest was counted some other way. In a card made of estimates
        // the closing sentence says so once for all rows.
        bool marked = counter.method != "estimate" && part.method == "estimate";
        estimated_part = estimated_part || marked;
        out += "| " + std::string(part_colour(part.kind)) + " " + label + count_text + " | " +
               (marked ? "\\~" : "") + format_token_count(part.tokens) + " | " +
               format_share(part.tokens, total) + " |\n";
    }
    // Without a window there is nothing to be free of. Usage beyond the window shows 0 free.
    if (sized) {
        out += "| " + std::string(kFree) + " Free | " +
               format_token_count(saturating_sub(window, shown)) + " | |\n";
    }
    out += "\n";

    if (total != 0) {
        out += "Stable prefix: " + format_token_count(prefix) + " tokens (" +
               format_share(prefix, total) + " of the " +
               (counter.method == "estimate" ? "estimate" : "parts") +
               "): system prompt, project files, skills, tools.\n\n";
    }

    // Escaped once for both uses below. The fallback is worded to follow the word "tokenizer" in
    // either sentence.
    std::string tokenizer =
        counter.tokenizer ? escape_markdown(*counter.tokenizer) : std::string("of the model");
    if (counter.method == "provider") {
        out += "Part sizes: the provider's count, part by part.";
    } else if (counter.method == "tokenizer") {
        out += "Part sizes: tokenizer " + tokenizer +
               " (text only; the provider adds a few tokens per message).";
    } else {
        out += "Part sizes are estimates (4 characters \u2248 1 token).";
    }
    if (estimated_part) out += " Parts with \\~ are estimates (images).";
    out += note_text(counter, tokenizer);
    if (used) out += " The total is the provider's count.";
    out += "\n";
    return out;
}

}  // namespace kavrel::ahp
