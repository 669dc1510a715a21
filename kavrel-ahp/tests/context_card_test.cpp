// The "/context" command and card.

#include "projection/context_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/golden.h"

namespace kavrel::ahp {
namespace {

using testing::parse_json;

// An empty result means the text is not the command at all, so "/contexts" or a mention in the
// middle of a sentence stays an ordinary message. ContextCommand::usage means the command was
// recognised but its argument was not. The argument is matched without regard to case ("EXACT"),
// while the command word is not ("/Context" gives nothing). Spaces, tabs and line breaks around
// the words are ignored.
TEST(AhpContextCommand, RecognisedOnlyAsAWord) {
    struct Case {
        std::string_view text;
        std::optional<ContextCommand> command;
    } cases[] = {
        {"/context", ContextCommand::plain},
        {"  /context \n", ContextCommand::plain},
        {"/context\texact", ContextCommand::exact},
        {"/context    EXACT ", ContextCommand::exact},
        {"/context more", ContextCommand::usage},
        {"/Context", std::nullopt},
        {"/contexts", std::nullopt},
        {"please /context", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_context_command(c.text), c.command) << c.text;
}

TEST(AhpContextCard, TokenCountsAndShares) {
    // The switch from one decimal to none depends on the rounded value: 99,499 still shows as
    // 99.5k, but 99,500 becomes 100k. The unit is chosen before rounding, which is why 999,999
    // reads 1000k and not 1.0m.
    struct Count {
        std::uint64_t n;
        std::string_view text;
    } counts[] = {{999, "999"},     {1000, "1.0k"},     {1234, "1.2k"},      {99'499, "99.5k"},
                  {99'500, "100k"}, {999'999, "1000k"}, {1'000'000, "1.0m"}, {1'234'567, "1.2m"}};
    for (const auto& c : counts) EXPECT_EQ(format_token_count(c.n), c.text) << c.n;

    // A part that is not zero never rounds away to nothing: 4 of 10,000 is 0.04% and shows as
    // 0.1%, while a real zero shows 0.0%. A zero total gives a dash, so nothing is divided by
    // zero. From 10% up the decimals go, and 12.5% becomes 12%.
    struct Share {
        std::uint64_t part, total;
        std::string_view text;
    } shares[] = {{4, 10'000, "0.1%"}, {10, 100, "10%"},   {0, 0, "-"},   {0, 10, "0.0%"},
                  {95, 1000, "9.5%"},  {125, 1000, "12%"}, {1, 1, "100%"}};
    for (const auto& s : shares) {
        EXPECT_EQ(format_share(s.part, s.total), s.text) << s.part << "/" << s.total;
    }
    // A bare pipe would end a table cell and a line break would end the row, so the first is
    // escaped and the second turns into a space.
    EXPECT_EQ(escape_markdown("a|b\n*c_"), "a\\|b \\*c\\_");
}

// A dropped part and a part of zero tokens are different results: -1 loses the whole part, whereas
// -0.0 keeps it with 0. A number too large for 64 bits, such as 1e300, is held at the maximum and
// the part stays.
TEST(AhpContextCard, PartsReadWithTheNumberRule) {
    struct Case {
        std::string_view element;
        std::optional<std::uint64_t> tokens;
        std::string_view why;
    } cases[] = {
        {R"({"kind":"skills","tokens":12.5})", 13, "halves away from zero"},
        {R"({"kind":"skills","tokens":-1})", std::nullopt, "negative drops the part"},
        {R"({"kind":"skills","tokens":-0.0})", 0, "minus zero reads as 0"},
        {R"({"kind":"skills","tokens":1e300})", 18446744073709551615ull, "saturates"},
        {R"({"kind":"  ","tokens":1})", std::nullopt, "blank kind"},
        {R"({"tokens":1})", std::nullopt, "no kind"},
        {R"(3)", std::nullopt, "not an object"},
    };
    for (const auto& c : cases) {
        auto part = read_context_part(parse_json(c.element));
        // The part is reduced to an optional count so that one comparison covers both outcomes,
        // with an empty optional standing for a dropped part.
        EXPECT_EQ(part ? std::optional<std::uint64_t>(part->tokens) : std::nullopt, c.tokens)
            << c.why;
    }
}

// Returns just the squares of the bar. The row separators are taken out, so tests can count
// squares without caring where the rows break.
std::string bar_of(const std::string& card) {
    // The ten rows between the heading and the table.
    auto start = card.find("\n\n") + 2;
    auto end = card.find("\n\n", start);
    std::string bar = card.substr(start, end - start);
    std::string out;
    for (std::size_t i = 0; i < bar.size(); ++i) {
        // Skipping two here plus the loop's own step passes the three bytes of a separator. Near
        // the end of the string compare looks at fewer bytes and simply does not match.
        if (bar.compare(i, 3, "  \n") == 0) {
            i += 2;
            continue;
        }
        out.push_back(bar[i]);
    }
    return out;
}

// Counts whole squares, not bytes. Moving on by a single byte after a match is enough, because a
// UTF-8 character can't begin in the middle of another one.
std::size_t count_of(const std::string& text, std::string_view square) {
    std::size_t n = 0;
    for (auto at = text.find(square); at != std::string::npos; at = text.find(square, at + 1)) ++n;
    return n;
}

// With a window of 100,000 tokens each of the 100 cells stands for 1,000. The prompt's 2,000
// tokens fill two cells, the 4,150 of the tool calls fill four, and the other 94 are free.
TEST(AhpContextCard, WholeCardWithProviderUsage) {
    auto card =
        render_context_card(parse_json(R"({"parts":[{"kind":"system_prompt","tokens":2000},)"
                                       R"({"kind":"tool_calls","tokens":4150,"count":1}],)"
                                       R"("used":6150,"size":100000,"prefixTokens":2000})"),
                            false);
    ASSERT_TRUE(card);
    std::string expected =
        "**Context**: 6.2k / 100k tokens (6.15%)\n\n"
        "\u2B1B\u2B1B\U0001F7E7\U0001F7E7\U0001F7E7\U0001F7E7\u2B1C\u2B1C\u2B1C\u2B1C  \n";
    // Row 0 with the coloured cells is already written, so this starts at 1. Two spaces before a
    // line break force a new line in Markdown; the last row ends with a blank line instead,
    // because the table has to start a new block.
    for (int row = 1; row < 10; ++row) {
        for (int i = 0; i < 10; ++i) expected += "\u2B1C";
        expected += row < 9 ? "  \n" : "\n\n";
    }
    // Shares are taken of the 6,150 tokens in the parts and not of the window: 2,000 / 6,150 is
    // 32.5%, shown as 33%. Free space is 100,000 - 6,150 = 93,850 and has no share.
    expected +=
        "| Part | Tokens | Share |\n| --- | ---: | ---: |\n"
        "| \u2B1B System prompt | 2.0k | 33% |\n"
        "| \U0001F7E7 Tool calls (1 call) | 4.2k | 67% |\n"
        "| \u2B1C Free | 93.8k | |\n\n"
        "Stable prefix: 2.0k tokens (33% of the estimate): system prompt, project files, skills, "
        "tools.\n\n"
        "Part sizes are estimates (4 characters \u2248 1 token). The total is the provider's "
        "count.\n";
    EXPECT_EQ(*card, expected);
}

// Without a usable window the parts divide the whole bar among themselves. Three equal parts get
// 33 cells each and the one left over goes to the first. With a window but no parts all cells stay
// free, even when the heading reports an estimate of 1.00%.
TEST(AhpContextCard, CellsAndWordings) {
    struct Case {
        std::string_view report;
        bool exact;
        std::string_view heading;
        std::vector<std::pair<std::string_view, std::size_t>> squares;
        std::string_view why;
    } cases[] = {
        {R"({"parts":[]})",
         false,
         "**Context**: ~0 tokens (the model declares no context window)",
         {{"\u2B1C", 100}},
         "no parts: all free"},
        {R"({"parts":[],"size":1000,"estimatedTokens":10})",
         false,
         "**Context**: ~10 / 1.0k tokens (1.00%, estimated before the first reply)",
         {{"\u2B1C", 100}},
         "size without used"},
        {R"({"parts":[{"kind":"skills","tokens":1},{"kind":"reasoning","tokens":1},{"kind":"summaries","tokens":1}]})",
         true,
         "**Context (the provider's count)**: ~3 tokens (the model declares no context window)",
         {{"\U0001F7EA", 34}, {"\U0001F7E1", 33}, {"\U0001F7E3", 33}},
         "first part wins the tie"},
        {R"({"parts":[{"kind":"skills","tokens":0},{"kind":"x|y","tokens":5}],"size":0})",
         false,
         "**Context**: ~5 tokens (the model declares no context window)",
         {{"\U0001F533", 100}},
         "size 0 is no window; zero-token part has no cell"},
        {R"({"parts":[{"kind":"skills","tokens":18446744073709551615},{"kind":"reasoning","tokens":5}]})",
         false,
         "**Context**: ~18446744073709.6m tokens (the model declares no context window)",
         {{"\U0001F7EA", 100}},
         "the parts' sum saturates instead of wrapping to 4"},
        {R"({"parts":[{"kind":"skills","tokens":5}],"used":200,"size":100})",
         false,
         "**Context**: 200 / 100 tokens (200.00%)",
         {{"\U0001F7EA", 100}},
         "used above size"},
    };
    for (const auto& c : cases) {
        auto card = render_context_card(parse_json(c.report), c.exact);
        ASSERT_TRUE(card) << c.why;
        // The heading is everything before the first blank line, so an additional or missing
        // remark in the parentheses fails the comparison too.
        EXPECT_EQ(card->substr(0, card->find("\n\n")), c.heading) << c.why;
        std::string bar = bar_of(*card);
        for (const auto& [square, n] : c.squares) {
            EXPECT_EQ(count_of(bar, square), n) << c.why << " " << square;
        }
    }
    // A kind without a wording of its own appears under its raw name, escaped for the table, and
    // is counted in "items". The zero-token part gets no row, which leaves the other with 5 of 5
    // tokens, or 100%.
    auto odd = render_context_card(
        parse_json(
            R"({"parts":[{"kind":"skills","tokens":0},{"kind":"x|y","tokens":5,"count":2}]})"),
        false);
    EXPECT_NE(odd->find("| \U0001F533 x\\|y (2 items) | 5 | 100% |\n"), std::string::npos);
    EXPECT_EQ(odd->find("Skills"), std::string::npos);
    // Free space stops at 0 when more is used than the window holds; an unsigned 100 - 200 would
    // otherwise wrap to a huge number.
    auto over = render_context_card(parse_json(R"({"parts":[],"used":200,"size":100})"), false);
    EXPECT_NE(over->find("| \u2B1C Free | 0 | |\n"), std::string::npos);
    // There is no card at all unless "parts" is present and is an array. An empty array is enough
    // for one, as the first case of the table above shows.
    EXPECT_FALSE(render_context_card(parse_json(R"({"used":1})"), false));
    EXPECT_FALSE(render_context_card(parse_json(R"({"parts":{}})"), false));
}

// The method picks the first sentence and the note adds a later one. Without a method the estimate
// wording is used, and an unknown note is shown as it came, in parentheses. Names taken from the
// report are escaped, hence gpt\_x.
TEST(AhpContextCard, CounterNotes) {
    struct Case {
        std::string_view counter;
        std::string_view notes;
    } cases[] = {
        {R"({"method":"provider"})",
         "Part sizes: the provider's count, part by part. Parts with \\~ are estimates (images)."},
        {R"({"method":"tokenizer","tokenizer":"gpt_x","note":"downloading"})",
         "Part sizes: tokenizer gpt\\_x (text only; the provider adds a few tokens per message). "
         "Parts with \\~ are estimates (images). The tokenizer gpt\\_x is downloading; ask again "
         "soon."},
        {R"({"note":"download_failed","detail":"404"})",
         "Part sizes are estimates (4 characters \u2248 1 token). The tokenizer of the model could "
         "not be downloaded: 404."},
        {R"({"note":"weird*"})",
         "Part sizes are estimates (4 characters \u2248 1 token). (weird\\*)"},
        {R"({"note":"download_off"})",
         "Part sizes are estimates (4 characters \u2248 1 token). Tokenizer downloads are off "
         "(KAVREL\\_TOKENIZER\\_DOWNLOAD=0)."},
    };
    for (const auto& c : cases) {
        std::string report = std::string(R"({"parts":[{"kind":"skills","tokens":3}],"counter":)") +
                             std::string(c.counter) + "}";
        auto card = render_context_card(parse_json(report), false);
        ASSERT_TRUE(card);
        // The notes are the card's last paragraph, so what follows the last blank line is compared
        // in full.
        auto last = card->rfind("\n\n");
        EXPECT_EQ(card->substr(last + 2), std::string(c.notes) + "\n") << c.counter;
    }
}

}  // namespace
}  // namespace kavrel::ahp
