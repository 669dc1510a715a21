/*
 * Checks that editing a TOML text changes the named keys and leaves comments, spacing and line
 * endings around them as they were. The table-driven cases parse a text into a Document, run one
 * or more edits on it and compare the whole resulting text. The other tests read the result again
 * with toml++, an independent parser, to show that strings, keys and floats come back as they were
 * given. Tables are named by paths: an empty one for the root, a key, or a key with an index.
 */
#include "home/toml_edit.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cctype>
#include <functional>
#include <string>

namespace kavrel::toml_edit {
namespace {

using Edit = std::function<Result<void>(Document&)>;

const Path kRoot{};
// The key is given as plain text, such as my t, and any quotes it has in the document are not part
// of it.
Path table(const char* key) {
    return {std::string(key)};
}
// The index counts from 0, so element("m", 1) is the second [[m]].
Path element(const char* key, std::size_t i) {
    return {std::string(key), i};
}

// The edit is a function and not a single operation, so that a row can chain several and return
// the first failure.
struct EditCase {
    const char* name;
    const char* before;
    Edit edit;
    const char* after;
};

// Placement matters because a key belongs to the last header above it. A new root key therefore
// has to go above the first table: in "a = 1\n\n# t\n[t]\nx = 1\n", b lands right after a, and the
// blank line and comment stay with [t].
const EditCase kEditCases[] = {
    {"value replaced in place keeps its comment", "# about\na = 1 # one\nb = 2\n",
     [](Document& d) { return d.set(kRoot, "a", std::int64_t{5}); },
     "# about\na = 5 # one\nb = 2\n"},
    {"multi-line string replaced by one line", "a = \"\"\"\nx\n[t]\n\"\"\" # c\nb = 2\n",
     [](Document& d) { return d.set(kRoot, "a", std::string("y")); }, "a = \"y\" # c\nb = 2\n"},
    {"new top-level key after the last one, before the tables", "a = 1\n\n# t\n[t]\nx = 1\n",
     [](Document& d) { return d.set(kRoot, "b", true); }, "a = 1\nb = true\n\n# t\n[t]\nx = 1\n"},
    {"new top-level key above the first table's comments", "# file\n\n# t\n[t]\n",
     [](Document& d) { return d.set(kRoot, "b", true); }, "# file\n\nb = true\n\n# t\n[t]\n"},
    {"new top-level key in a file without a final line break", "a = 1",
     [](Document& d) { return d.set(kRoot, "b", 1.5); }, "a = 1\nb = 1.5\n"},
    {"new key after a multi-line value of its table", "[t]\na = [\n  1,\n]\n\n[u]\n",
     [](Document& d) { return d.set(table("t"), "b", std::int64_t{2}); },
     "[t]\na = [\n  1,\n]\nb = 2\n\n[u]\n"},
    {"CRLF kept on added lines", "a = 1\r\n[t]\r\nb = 2\r\n",
     [](Document& d) {
         // Later edits work on the text the earlier ones left, so positions must be right again
         // after each step. The second edit finds [t] although the line for c has moved it down.
         auto r = d.set(kRoot, "c", std::int64_t{3});
         if (r) r = d.set(table("t"), "d", std::int64_t{4});
         if (r) r = d.ensure_table("u");
         return r;
     },
     "a = 1\r\nc = 3\r\n[t]\r\nb = 2\r\nd = 4\r\n\r\n[u]\r\n"},
    {"dotted keys: set in place, add beside, keep the quoted prefix", "\"my t\".a = 1\nother = 2\n",
     [](Document& d) {
         // The table has no header of its own, so the new key gets a line beside the old one with
         // the same quoted prefix.
         auto r = d.set(table("my t"), "a", std::int64_t{5});
         if (r) r = d.set(table("my t"), "b", std::string("x"));
         return r;
     },
     "\"my t\".a = 5\n\"my t\".b = \"x\"\nother = 2\n"},
    {"removing the last dotted key keeps the table", "t.a = 1\nb = 2\n",
     [](Document& d) { return d.remove(table("t"), "a"); }, "b = 2\n\n[t]\n"},
    {"inline table: set, add, remove middle, remove last",
     "m = { a = 1, b = \"x\", c = true } # m\n",
     [](Document& d) {
         // The steps give { a = 2, b, c }, then d at the end, then b gone from the middle, then d
         // gone from the end. Both removals must take exactly one comma with them.
         auto r = d.set(table("m"), "a", std::int64_t{2});
         if (r) r = d.set(table("m"), "d", std::string("new"));
         if (r) r = d.remove(table("m"), "b");
         if (r) r = d.remove(table("m"), "d");
         return r;
     },
     "m = { a = 2, c = true } # m\n"},
    {"empty inline table gets its first key", "m = {}\n",
     [](Document& d) { return d.set(table("m"), "a", std::int64_t{1}); }, "m = { a = 1 }\n"},
    {"inline table with a dotted key removed whole", "m = { x.y = 1, z = 2, x.w = 3 }\n",
     [](Document& d) { return d.remove(table("m"), "x"); }, "m = { z = 2 }\n"},
    {"implied table gets its header before its sub-table", "a = 1\n\n# e\n[t.sub]\nq = 1\n",
     [](Document& d) { return d.set(table("t"), "k", std::int64_t{1}); },
     "a = 1\n\n[t]\nk = 1\n\n# e\n[t.sub]\nq = 1\n"},
    {"a value in place of a table is replaced by a table at the end", "t = 5 # was\nb = 1\n",
     [](Document& d) { return d.ensure_table("t"); }, "b = 1\n\n[t]\n"},
    {"a key holding a sub-table is replaced by a value",
     "[t]\nx.y = 1\nz = 2\n[t.x.deeper]\nw = 1\n[u]\n",
     [](Document& d) { return d.set(table("t"), "x", std::int64_t{7}); },
     "[t]\nz = 2\nx = 7\n[u]\n"},
    {"table of an array of tables edited by index",
     "[[m]]\nid = \"a\"\n\n[[m]]\nid = \"b\"\n[m.sub]\nq = 1\n",
     [](Document& d) { return d.set(element("m", 1), "name", std::string("B")); },
     "[[m]]\nid = \"a\"\n\n[[m]]\nid = \"b\"\nname = \"B\"\n[m.sub]\nq = 1\n"},
    {"byte order mark kept, positions past it",
     "\xEF\xBB\xBF"
     "a = \"\xC3\xA9\xE2\x82\xAC\" # x\n",
     [](Document& d) { return d.set(kRoot, "a", std::string("z")); },
     "\xEF\xBB\xBF"
     "a = \"z\" # x\n"},
    {"positions count characters, not bytes", "k = { \"\xC3\xA9\" = \"\xE2\x82\xAC\", b = 1 }\n",
     [](Document& d) { return d.set(table("k"), "b", std::int64_t{2}); },
     "k = { \"\xC3\xA9\" = \"\xE2\x82\xAC\", b = 2 }\n"},
    {"array of tables replaced in place, comments attached",
     "a = 1\n\n# first\n[[m]]\nid = \"a\"\n\n# second\n[[m]]\nid = \"b\"\n\n[z]\n",
     [](Document& d) {
         // An element's text includes the comment above it, so passing old[1] back keeps "#
         // second", while "# first" goes with the element that is dropped. The new list starts
         // where the old one did, before [z].
         auto old = d.table_array_elements("m");
         return d.replace_with_table_array("m", {old[1], "[[m]]\nid = \"new\"\n"});
     },
     "a = 1\n\n# second\n[[m]]\nid = \"b\"\n\n[[m]]\nid = \"new\"\n\n[z]\n"},
    {"an inline array is replaced by tables at the end", "m = [{ id = \"a\" }]\nb = 1\n",
     [](Document& d) { return d.replace_with_table_array("m", {"[[m]]\nid = \"x\"\n"}); },
     "b = 1\n\n[[m]]\nid = \"x\"\n"},
};

// GoogleTest calls this for a failing parameter. Without it the report would show the raw bytes of
// the struct.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, SplicesOnlyTheNamedKeys) {
    const EditCase& c = GetParam();
    auto doc = Document::parse(c.before);
    ASSERT_TRUE(doc) << doc.error();
    auto r = c.edit(*doc);
    ASSERT_TRUE(r) << r.error();
    // Comparing the whole text also catches a change to a line that the edit did not name.
    EXPECT_EQ(doc->text(), c.after);
}

// GoogleTest accepts letters, digits and underscores in these names and wants them unique, so two
// case names must differ in more than punctuation. "inline table: set" becomes inline_table__set.
INSTANTIATE_TEST_SUITE_P(Cases, EditTest, ::testing::ValuesIn(kEditCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) {
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return n;
});

// Texts that try to end their string and start a key or a table.
const char* const kHostileTexts[] = {
    "a\"b",
    "line\nnext",
    "]\n[daemon]\nx = 1",
    "\"\nx = 1\n[t]\n",
    "back\\slash\\\"",
    "\"\"\"",
    "tab\there\r\nnul\x01"
    "del\x7F",
    "'''\n[[models]]",
};

TEST(TomlEditInjection, StringsReadBackAsWrittenAndAddNothing) {
    for (const char* hostile : kHostileTexts) {
        SCOPED_TRACE(hostile);
        auto doc = Document::parse("[t]\nk = 1\n");
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->set(table("t"), "k", std::string(hostile)));
        ASSERT_TRUE(doc->set(table("t"), "list", std::vector<std::string>{hostile, "b"}));
        ASSERT_TRUE(doc->set(kRoot, "top", std::string(hostile)));
        const toml::table tree = toml::parse(doc->text());
        // The root may hold just t and top, and t just k and list. A string that ended early and
        // opened its own key or table would change one of these counts or fail to parse.
        EXPECT_EQ(tree.size(), 2u);
        ASSERT_TRUE(tree["t"].is_table());
        EXPECT_EQ(tree["t"].as_table()->size(), 2u);
        EXPECT_EQ(tree["t"]["k"].value<std::string>(), hostile);
        EXPECT_EQ(tree["t"]["list"][0].value<std::string>(), hostile);
        EXPECT_EQ(tree["top"].value<std::string>(), hostile);
    }
}

TEST(TomlEditKeys, KeysThatNeedQuotingAreQuoted) {
    struct Case {
        const char* key;
        const char* rendered;
    };
    // Letters, digits, underscore and hyphen may stand bare. Unquoted, a.b would be a key b inside
    // a table a, and an empty key is allowed in quotes alone.
    const Case cases[] = {{"plain_key-1", "plain_key-1"},
                          {"with space", "\"with space\""},
                          {"a.b", "\"a.b\""},
                          {"", "\"\""},
                          {"q\"]\n", "\"q\\\"]\\n\""}};
    for (const Case& c : cases) {
        EXPECT_EQ(render_key(c.key), c.rendered);
        auto doc = Document::parse("");
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->set(kRoot, c.key, std::int64_t{1}));
        const toml::table tree = toml::parse(doc->text());
        EXPECT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree[std::string_view(c.key)].value<std::int64_t>(), 1);
    }
}

TEST(TomlEditValues, FloatsStayFloats) {
    // A whole number such as 1.0 must keep a fraction or an exponent in the text, or it would read
    // back as an integer. 5e-324 is the smallest positive double, and the exact comparison below
    // needs enough digits to be written.
    const double values[] = {0.0, 1.0, 0.1, 12.5, 86400.0, 1e20, 5e-324};
    for (double v : values) {
        auto doc = Document::parse("");
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->set(kRoot, "f", v));
        const toml::table tree = toml::parse(doc->text());
        ASSERT_TRUE(tree["f"].is_floating_point()) << doc->text();
        EXPECT_EQ(tree["f"].value<double>(), v);
    }
}

TEST(TomlEditParse, RefusesTextThatIsNotToml) {
    auto doc = Document::parse("a = 1\na = 2\n");
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("line 2"), std::string::npos) << doc.error();
}

}  // namespace
}  // namespace kavrel::toml_edit
