// daemon.json's record and workspaces.json's top record: their texts and reading rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/record.h"
#include "wire/discovery.h"

namespace kavrel::wire {
namespace {

// The values are given by position and must stay in step with the text constants below: a change
// to one of them has to be made in each constant and in the array text of the Reading test. The
// two trailing nullopts are the AHP port and path, which are then missing from the written text.
DaemonDiscovery without_ahp() {
    return {4242,
            "01J0EPOCH",
            "0.4.1",
            "0.2.0",
            "@kavrel-d-00112233445566778899aabbccddeeff",
            51234,
            1718000000123,
            std::nullopt,
            std::nullopt};
}

// Both AHP members are set together, on top of the same base record, so the two records differ in
// nothing else.
DaemonDiscovery with_ahp() {
    DaemonDiscovery d = without_ahp();
    d.ahp_port = 8765;
    d.ahp_path = "/ahp";
    return d;
}

// The closing brace must stay the last character, because the tests cut it off to append more
// members.
constexpr std::string_view kCompactWithoutAhp =
    R"({"pid":4242,"daemon_epoch":"01J0EPOCH","daemon_version":"0.4.1","protocol_version":"0.2.0",)"
    R"("ipc_endpoint":"@kavrel-d-00112233445566778899aabbccddeeff","ws_port":51234,)"
    R"("started_at_ms":1718000000123})";

// The file form has two-space indents, a space after each colon and no line feed after the last
// brace.
constexpr std::string_view kFileWithoutAhp =
    "{\n"
    "  \"pid\": 4242,\n"
    "  \"daemon_epoch\": \"01J0EPOCH\",\n"
    "  \"daemon_version\": \"0.4.1\",\n"
    "  \"protocol_version\": \"0.2.0\",\n"
    "  \"ipc_endpoint\": \"@kavrel-d-00112233445566778899aabbccddeeff\",\n"
    "  \"ws_port\": 51234,\n"
    "  \"started_at_ms\": 1718000000123\n"
    "}";

// Beyond the two added lines, started_at_ms gains a comma, so this text is not simply the one
// above with lines appended.
constexpr std::string_view kFileWithAhp =
    "{\n"
    "  \"pid\": 4242,\n"
    "  \"daemon_epoch\": \"01J0EPOCH\",\n"
    "  \"daemon_version\": \"0.4.1\",\n"
    "  \"protocol_version\": \"0.2.0\",\n"
    "  \"ipc_endpoint\": \"@kavrel-d-00112233445566778899aabbccddeeff\",\n"
    "  \"ws_port\": 51234,\n"
    "  \"started_at_ms\": 1718000000123,\n"
    "  \"ahp_port\": 8765,\n"
    "  \"ahp_path\": \"/ahp\"\n"
    "}";

// The writer is given `out` to write into, so `out` is declared first and outlives it.
std::string compact(const DaemonDiscovery& d) {
    std::string out;
    json::CompactWriter w(out);
    d.serialize_text(w);
    return out;
}

// The same serialize_text as in compact(), with only the writer changed: the layout belongs to the
// writer, the choice and order of members to the record.
std::string indented(const DaemonDiscovery& d) {
    std::string out;
    json::IndentedWriter w(out);
    d.serialize_text(w);
    return out;
}

// Each record is written in both layouts, and each text is then read back and compared with the
// record. This also shows that parse_text does not care about the layout.
TEST(DaemonDiscovery, WrittenInBothShapes) {
    struct Case {
        DaemonDiscovery record;
        std::string compact;
        std::string_view file;
    };
    // The compact text with AHP is built by dropping the final brace of the shorter one and adding
    // ,"ahp_port":8765,"ahp_path":"/ahp"}. That is why `compact` is an owning string while `file`
    // can be a view of a constant.
    const Case cases[] = {
        {without_ahp(), std::string(kCompactWithoutAhp), kFileWithoutAhp},
        {with_ahp(),
         std::string(kCompactWithoutAhp.substr(0, kCompactWithoutAhp.size() - 1)) +
             R"(,"ahp_port":8765,"ahp_path":"/ahp"})",
         kFileWithAhp},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.record), c.compact);
        EXPECT_EQ(indented(c.record), c.file);
        // to_file_text must match the indented writer exactly, with no line feed added at the end.
        EXPECT_EQ(c.record.to_file_text(), c.file);
        for (std::string_view text : {std::string_view(c.compact), c.file}) {
            auto back = DaemonDiscovery::parse_text(text);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, c.record);
        }
    }
}

// A pipe name begins with two backslashes and has single ones further on; JSON doubles them to
// four and two. Both literals are raw strings, so the backslashes seen here are the ones really
// compared.
TEST(DaemonDiscovery, PipeNameBackslashesAreEscaped) {
    DaemonDiscovery d = without_ahp();
    d.ipc_endpoint = R"(\\.\pipe\kavrel-d-0a)";
    const std::string text = d.to_file_text();
    EXPECT_NE(text.find(R"("ipc_endpoint": "\\\\.\\pipe\\kavrel-d-0a",)"), std::string::npos)
        << text;
    // Reading back has to undo the escaping, or the endpoint would come out with doubled
    // backslashes.
    EXPECT_EQ(DaemonDiscovery::parse_text(text).value(), d);
}

TEST(DaemonDiscovery, Reading) {
    const std::string base = std::string(kCompactWithoutAhp);
    // Rows append further members to this and close the brace themselves.
    const std::string head = base.substr(0, base.size() - 1);  // without the closing brace
    // The array is left open for the same reason: a row adds "]" alone or more elements first.
    const std::string array7 =
        R"([4242,"01J0EPOCH","0.4.1","0.2.0","@kavrel-d-00112233445566778899aabbccddeeff",51234,1718000000123)";
    struct Case {
        const char* why;
        std::string text;
        std::optional<DaemonDiscovery> record;  // nullopt: the read fails with error
        // Rows that succeed leave this out. It is compared with the bare message, which has no
        // position in it.
        const char* error = "";
    };
    // Absent members are named in struct order, so pid comes before ws_port. A bad value is
    // reported as soon as it is met: {"pid":1,"ws_port":70000} complains of the range, not of the
    // members it lacks. 4294967296 is still an integer and so an "invalid value" for u32, whereas
    // 2^64 has become a floating point number and fails by type. The started_at_ms row cuts just
    // after the last colon to replace the number. The torn write keeps 40 characters, the last
    // being the quote that opens the daemon_version key, hence the end inside a string.
    const Case cases[] = {
        {"null AHP members read as absent", head + R"(,"ahp_port":null,"ahp_path":null})",
         without_ahp()},
        {"an unknown member is skipped", head + R"(,"future":{"x":[1,2]}})", without_ahp()},
        {"members in any order",
         R"({"ahp_path":"/ahp","started_at_ms":1718000000123,"ws_port":51234,"ahp_port":8765,)"
         R"("ipc_endpoint":"@kavrel-d-00112233445566778899aabbccddeeff","protocol_version":"0.2.0",)"
         R"("daemon_version":"0.4.1","daemon_epoch":"01J0EPOCH","pid":4242})",
         with_ahp()},
        {"a line feed after the record", base + "\n", without_ahp()},
        {"blanks around the record", " \r\n\t" + base + " \r\n", without_ahp()},
        {"array of the seven required members", array7 + "]", without_ahp()},
        {"array of all nine", array7 + R"(,8765,"/ahp"])", with_ahp()},
        {"array with a null eighth", array7 + ",null]", without_ahp()},

        {"no started_at_ms",
         R"({"pid":1,"daemon_epoch":"e","daemon_version":"v","protocol_version":"p",)"
         R"("ipc_endpoint":"i","ws_port":1})",
         std::nullopt, "missing field `started_at_ms`"},
        {"neither pid nor ws_port: pid named first",
         R"({"daemon_epoch":"e","daemon_version":"v","protocol_version":"p",)"
         R"("ipc_endpoint":"i","started_at_ms":1})",
         std::nullopt, "missing field `pid`"},
        {"a key named twice", head + R"(,"pid":1})", std::nullopt, "duplicate field `pid`"},
        {"ws_port above 65535", R"({"pid":1,"ws_port":70000})", std::nullopt,
         "invalid value: integer `70000`, expected u16"},
        {"pid negative", R"({"pid":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32"},
        {"pid above u32", R"({"pid":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32"},
        {"ahp_port above 65535", head + R"(,"ahp_port":65536})", std::nullopt,
         "invalid value: integer `65536`, expected u16"},
        {"started_at_ms beyond u64", head.substr(0, head.rfind(':') + 1) + "18446744073709551616}",
         std::nullopt, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"epoch not a string", R"({"pid":1,"daemon_epoch":7})", std::nullopt,
         "invalid type: integer `7`, expected a string"},
        {"a second value follows", base + "\n{}", std::nullopt, "trailing characters"},
        {"six array elements", R"([1,"e","v","p","i",2])", std::nullopt,
         "invalid length 6, expected struct DaemonDiscovery with 9 elements"},
        {"ten array elements", array7 + R"(,1,"/ahp",0])", std::nullopt, "trailing characters"},
        {"not an object", "42", std::nullopt,
         "invalid type: integer `42`, expected struct DaemonDiscovery"},
        {"empty file", "", std::nullopt, "EOF while parsing a value"},
        {"torn write", base.substr(0, 40), std::nullopt, "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        auto r = DaemonDiscovery::parse_text(c.text);
        if (c.record) {
            ASSERT_TRUE(r) << c.why << ": " << r.error().text();
            EXPECT_EQ(*r, *c.record) << c.why;
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why << ": " << c.text;
        }
    }
    // Read failures say where the file went wrong.
    auto wide = DaemonDiscovery::parse_text("{\n  \"pid\": 1,\n  \"ws_port\": 70000\n}");
    // The column is that of the last digit: two blanks, nine characters of quoted key, a colon and
    // a blank make 13, and 70000 fills columns 14 to 18.
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().text(),
              "invalid value: integer `70000`, expected u16 at line 3 column 18");
}

// Unlike the daemon record, this one has a single member, and its keys are data: paths mapped to
// times. Only "workspaces" itself is required, and {} is a valid value for it.
TEST(WorkspacesFile, Reading) {
    struct Case {
        const char* why;
        std::string text;
        std::optional<WorkspacesMap> map;  // nullopt: the read fails with error
        const char* error = "";
    };
    // Repeats are treated differently by level: a path given twice keeps the later entry, so "/b"
    // ends at 3 and not 2, but the "workspaces" member given twice is an error. In byte order
    // capitals come first, which puts "/B" before "/a". Times must be unsigned integers; "1" and
    // 1.5 are refused, not converted.
    const Case cases[] = {
        {"other members are skipped", R"({"workspaces": {}, "protocol_version": "x"})",
         WorkspacesMap{}},
        {"whatever their value", R"({"old":[1,{"deep":[null]}],"workspaces":{"/a":1},"n":-2.5})",
         WorkspacesMap{{"/a", 1}}},
        {"ordered by path bytes; a repeated path keeps its later time",
         R"({"workspaces":{"/b":2,"/a":1,"/B":9,"/b":3}})",
         WorkspacesMap{{"/B", 9}, {"/a", 1}, {"/b", 3}}},
        {"the largest time", R"({"workspaces":{"/a":18446744073709551615}})",
         WorkspacesMap{{"/a", 18446744073709551615u}}},
        {"array form", R"([{"/a":1}])", WorkspacesMap{{"/a", 1}}},
        {"indented as written, with a line feed", "{\n  \"workspaces\": {\n    \"/a\": 1\n  }\n}\n",
         WorkspacesMap{{"/a", 1}}},

        {"no workspaces member", "{}", std::nullopt, "missing field `workspaces`"},
        {"workspaces twice", R"({"workspaces":{},"workspaces":{}})", std::nullopt,
         "duplicate field `workspaces`"},
        {"empty array", "[]", std::nullopt,
         "invalid length 0, expected struct WorkspacesFile with 1 element"},
        {"array of two", "[{},{}]", std::nullopt, "trailing characters"},
        {"a text", R"("x")", std::nullopt,
         "invalid type: string \"x\", expected struct WorkspacesFile"},
        {"workspaces a list", R"({"workspaces":[]})", std::nullopt,
         "invalid type: sequence, expected a map"},
        {"workspaces null", R"({"workspaces":null})", std::nullopt,
         "invalid type: null, expected a map"},
        {"a negative time", R"({"workspaces":{"/a":-1}})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {"a time as text", R"({"workspaces":{"/a":"1"}})", std::nullopt,
         "invalid type: string \"1\", expected u64"},
        {"a fractional time", R"({"workspaces":{"/a":1.5}})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {"something after the record", R"({"workspaces":{}} x)", std::nullopt,
         "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = WorkspacesFile::parse_text(c.text);
        if (c.map) {
            ASSERT_TRUE(r) << c.why << ": " << r.error().text();
            EXPECT_EQ(r->workspaces, *c.map) << c.why;
        } else {
            // The ASSERT stops the test here if the read succeeded, so error() is not called on a
            // result that has none.
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why << ": " << c.text;
        }
    }
}

// Nested maps are indented one level deeper, and a blank inside a path needs no escaping.
TEST(WorkspacesFile, WrittenIndentedAndReadBack) {
    const WorkspacesFile file{{{"/home/u/a", 1}, {"/home/u/b c", 1718000000123}}};
    const std::string text = json::to_indented_text(file);
    EXPECT_EQ(text,
              "{\n"
              "  \"workspaces\": {\n"
              "    \"/home/u/a\": 1,\n"
              "    \"/home/u/b c\": 1718000000123\n"
              "  }\n"
              "}");
    EXPECT_EQ(WorkspacesFile::parse_text(text).value(), file);
    // An empty map stays on one line as {} instead of being opened and closed on separate lines.
    EXPECT_EQ(json::to_indented_text(WorkspacesFile{}), "{\n  \"workspaces\": {}\n}");
}

// The map can also be read from a JSON value that is already parsed and has no record around it.
// Entries may come in any order: "/b" before "/a" gives the same map.
TEST(WorkspacesFile, MapFromAFreeValue) {
    auto value = json::from_text<json::Value>(R"({"/b":2,"/a":1})").value();
    EXPECT_EQ(WorkspacesFile::read_workspaces_map(value).value(),
              (WorkspacesMap{{"/a", 1}, {"/b", 2}}));
    auto list = json::from_text<json::Value>("[1]").value();
    auto refused = WorkspacesFile::read_workspaces_map(list);
    ASSERT_FALSE(refused);
    // A value has no place in a text, so even text() gives the message without a line and column.
    EXPECT_EQ(refused.error().text(), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace kavrel::wire
