// The JSON texts JavaScript hands to native members: what each reader makes of a text, and
// the exact message and position of everything it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/js_args.h"
#include "json/record.h"
#include "json/writer.h"

namespace kavrel::client::codec {
namespace {

// "ok " and the compact text of what was read, or the error's text.
template <class T>
std::string outcome(const Result<T, json::ReadError>& r) {
    // Success and failure become one plain string, so a table row can expect either. The random
    // test at the end also depends on this shape: it recognises an accepted text by the leading
    // "ok ".
    if (!r) return r.error().text();
    return "ok " + json::to_text(*r);
}

using Reader = std::function<std::string(std::string_view)>;

// Each wrapper gives a differently typed result the same text-in, text-out signature, which is
// what lets one table mix readers. They live at namespace scope because the tables keep their
// addresses; a temporary here would leave a row with a dangling pointer.
const Reader value = [](std::string_view t) { return outcome(json_value_from_json_text(t)); };
const Reader values = [](std::string_view t) { return outcome(json_values_from_json_text(t)); };
const Reader strings = [](std::string_view t) { return outcome(string_list_from_json_text(t)); };
const Reader servers = [](std::string_view t) { return outcome(mcp_servers_from_json_text(t)); };
const Reader attachments = [](std::string_view t) {
    return outcome(prompt_attachments_from_json_text(t));
};
const Reader skills = [](std::string_view t) { return outcome(skills_config_from_json_text(t)); };
const Reader patch = [](std::string_view t) {
    return outcome(agent_config_update_from_json_text(t));
};
// The two request types are read through their own static from_json_text, the others through free
// functions. The wrapper hides that difference from the tables.
const Reader setup = [](std::string_view t) {
    return outcome(InitialConfigRequest::from_json_text(t));
};
const Reader computer_use = [](std::string_view t) {
    return outcome(ComputerUseConfigRequest::from_json_text(t));
};

// One table row. The pointer must name one of the readers above, as it is dereferenced without a
// test. The texts are owned strings rather than views because some rows build them at run time
// with repeat(), and those temporaries are gone by the time check() runs.
struct Case {
    const Reader* reader;
    std::string text;
    std::string expected;
    const char* why;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The reason
        // and the input are printed because the failing line number is the same for each row.
        EXPECT_EQ((*c.reader)(c.text), c.expected) << c.why << ": " << c.text;
    }
}

// Joins n copies of the piece; n of 0 gives an empty string. The size is reserved up front because
// the nesting test asks for a million copies, which for a five-byte piece means five million
// bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Columns count bytes from 1. An unexpected byte is reported at its own column: in "[1,]" the
// trailing comma is placed at the bracket, column 4. At the end of input the column is the number
// of bytes already read on that line, so an empty text gives column 0, and a line feed starts the
// next line at column 0. In the row with the two-byte letter, the quotes take columns 1 and 4, the
// letter 2 and 3, the space 5, and the x lands on 6.
TEST(CodecJsArgs, WholeTexts) {
    check({
        {&value, "", "EOF while parsing a value at line 1 column 0", "empty"},
        {&value, "  \n", "EOF while parsing a value at line 2 column 0", "blank"},
        {&strings, " \t\r\n[] \t\r\n", "ok []", "whitespace around"},
        {&value, "[] x", "trailing characters at line 1 column 4", "a byte after the value"},
        {&value, "\xEF\xBB\xBF[]", "expected value at line 1 column 1", "a byte order mark"},
        {&value, "\f[]", "expected value at line 1 column 1", "form feed is no whitespace"},
        {&value, "[1,]", "trailing comma at line 1 column 4", "comma before ]"},
        {&value, "[1 2]", "expected `,` or `]` at line 1 column 4", "no comma"},
        {&value, R"({"a" 1})", "expected `:` at line 1 column 6", "no colon"},
        {&value, R"({1:2})", "key must be a string at line 1 column 2", "number as a key"},
        {&value, R"({"a":1,})", "trailing comma at line 1 column 8", "comma before }"},
        {&value, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", "no comma"},
        {&value, "[1,", "EOF while parsing a value at line 1 column 3", "ends after a comma"},
        {&value, "[1", "EOF while parsing a list at line 1 column 2", "ends in a list"},
        {&value, R"({"a":1)", "EOF while parsing an object at line 1 column 6", "in an object"},
        {&value, R"("abc)", "EOF while parsing a string at line 1 column 4", "in a string"},
        {&value, "01", "invalid number at line 1 column 2", "a leading zero"},
        {&value, "-", "EOF while parsing a value at line 1 column 1", "a lone minus"},
        {&value, "-x", "invalid number at line 1 column 2", "minus, no digit"},
        {&value, "1.", "EOF while parsing a value at line 1 column 2", "a point, no digit"},
        {&value, "1e400", "number out of range at line 1 column 5", "beyond doubles"},
        {&value, "1e-400", "ok 0.0", "below the smallest double"},
        {&value, "-0", "ok -0.0", "minus zero is a double"},
        {&value, "18446744073709551615", "ok 18446744073709551615", "u64 max"},
        {&value, "18446744073709551616", "ok 1.8446744073709552e+19", "beyond u64"},
        {&value, "-9223372036854775808", "ok -9223372036854775808", "i64 min"},
        {&value, "-9223372036854775809", "ok -9.223372036854776e+18", "below i64"},
        {&value, repeat("[", 127) + repeat("]", 127), "ok " + repeat("[", 127) + repeat("]", 127),
         "127 levels"},
        {&value, repeat("[", 128), "recursion limit exceeded at line 1 column 128",
         "the 128th level"},
        {&value, R"("\ud800")", "unexpected end of hex escape at line 1 column 8",
         "a leading surrogate alone"},
        {&value, R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7",
         "a trailing surrogate alone"},
        {&value, R"("\ud83d\ude00")", "ok \"\xF0\x9F\x98\x80\"", "a surrogate pair"},
        {&value, R"("\x")", "invalid escape at line 1 column 3", "an unknown escape"},
        {&value, R"("\uG234")", "invalid escape at line 1 column 7",
         "a bad hex digit, placed at the escape's fourth digit"},
        {&strings, R"(["\u12G4"])", "invalid escape at line 1 column 8", "in a list's text"},
        {&value, R"("\ud800\uZ000")", "invalid escape at line 1 column 13",
         "in a surrogate's second half"},
        {&value, "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
         "a raw line feed in a string"},
        {&value, "tru", "EOF while parsing a value at line 1 column 3", "a cut literal"},
        {&value, "trux", "expected ident at line 1 column 4", "a misspelt literal"},
        {&value, "truex", "trailing characters at line 1 column 5", "a letter after a literal"},
        {&value, "\"\xC3\xA9\" x", "trailing characters at line 1 column 6", "columns are bytes"},
        {&value, R"({"a":1,"b":2,"a":3})", R"(ok {"a":3,"b":2})",
         "a repeated key keeps its place and its last value"},
    });
}

// The place of a type error depends on what was found. A scalar is read first and placed at its
// last byte, so null in place of a list gives column 4. A list or object is refused before its
// opening byte is taken, so an object at the start gives column 0. A duplicate field is placed at
// the closing quote of the second key, before its value is read: the second "name" covers columns
// 42 to 47, hence 47.
TEST(CodecJsArgs, ListsAndAttachments) {
    // A record may also come as an array of its members in order. An attachment may leave off its
    // last member, the name, but not its data, so three elements pass and two fail. An extra
    // element is reported at its first byte. Skipped members have no depth limit yet are still
    // checked for syntax, while values that are kept count each level, the outer list included:
    // 127 pass and the 128th bracket fails.
    check({
        {&strings, "", "EOF while parsing a value at line 1 column 0", "empty pathsJson"},
        {&strings, "null", "invalid type: null, expected a sequence at line 1 column 4", "null"},
        {&strings, "[1]", "invalid type: integer `1`, expected a string at line 1 column 2",
         "a number for a path"},
        {&strings, R"(["a","a",""])", R"(ok ["a","a",""])", "repeats and empty texts stay"},
        {&strings, R"(["a",])", "trailing comma at line 1 column 6", "comma before ]"},
        {&strings, R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0",
         "an object is placed before its brace"},
        {&attachments, "[]", "ok []", "no attachments"},
        {&attachments, "{}", "invalid type: map, expected a sequence at line 1 column 0",
         "an object for the list"},
        {&attachments, R"([{"mime_type":"image/png","data":"AA"}])",
         R"(ok [{"kind":"image","mime_type":"image/png","data":"AA"}])", "kind defaults"},
        {&attachments, R"([{"mime_type":"m","data":"d","name":null}])",
         R"(ok [{"kind":"image","mime_type":"m","data":"d"}])", "name null"},
        {&attachments, R"([{"mime_type":"m","data":"d","name":null,"name":"x"}])",
         "duplicate field `name` at line 1 column 47", "null counts as given"},
        {&attachments, R"([{"kind":null,"mime_type":"m","data":"d"}])",
         "invalid type: null, expected a string at line 1 column 13", "kind null"},
        {&attachments, R"([{"mime_type":"m"}])", "missing field `data` at line 1 column 18",
         "placed at the closing brace"},
        {&attachments, R"([["file","m","d"]])",
         R"(ok [{"kind":"file","mime_type":"m","data":"d"}])", "three elements"},
        {&attachments, R"([["file","m"]])",
         "invalid length 2, expected struct PromptAttachment with 4 elements at line 1 column 13",
         "two elements"},
        {&attachments, R"([["file","m","d","n","x"]])", "trailing characters at line 1 column 22",
         "one element too many"},
        {&attachments, R"([["file","m","d","n",]])", "trailing comma at line 1 column 22",
         "a comma after the last member"},
        {&attachments, R"(["image"])",
         R"(invalid type: string "image", expected struct PromptAttachment at line 1 column 8)",
         "a string for a record"},
        {&attachments,
         R"([{"mime_type":"m","data":"d","extra":)" + repeat("[", 200) + repeat("]", 200) + "}]",
         R"(ok [{"kind":"image","mime_type":"m","data":"d"}])",
         "an unknown member nests as deep as it likes"},
        {&attachments, R"([{"mime_type":"m","data":"d","extra":[[1,]]}])",
         "trailing comma at line 1 column 42", "but it must be well-formed"},
        {&values, repeat("[", 127) + repeat("]", 127), "ok [" + repeat("[", 126) + repeat("]", 127),
         "127 levels, the history counted"},
        {&values, repeat("[", 128) + repeat("]", 128),
         "recursion limit exceeded at line 1 column 128", "a read value counts every level"},
        {&values, R"([{"a":1,"b":2,"a":3},-0,18446744073709551616,-1])",
         R"(ok [{"a":3,"b":2},-0.0,1.8446744073709552e+19,-1])", "free values as read"},
    });
}

TEST(CodecJsArgs, FirstRunAndComputerUseSettings) {
    // The expected text comes from a default-built summary, so these rows follow the defaults if
    // they change. It also fixes that the request and the summary agree on them.
    const std::string defaults = "ok " + json::to_text(wire::ComputerUseConfigSummary{});
    // Required members are checked at the closing brace and the first one missing is named, in
    // member order. The setup array needs all seven elements even where null would do, while the
    // computer use array may be empty. The overlay row swaps one piece of the default text:
    // "overlay":null is 14 bytes long, so the tail starts 14 past the match. That works only while
    // the default overlay prints as null. For a u32, 4294967296 is one above the maximum and a
    // wrong value, while 4.0 is already a wrong type.
    check({
        {&setup, R"({"provider":"x"})", "missing field `model_id` at line 1 column 16",
         "at the closing brace"},
        {&setup, "{}", "missing field `provider` at line 1 column 2", "the first required"},
        {&setup, R"({"provider":"x","model_id":"m"})",
         "missing field `api_key_env` at line 1 column 31", "base_url is optional"},
        {&setup, R"({"Provider":"x","model_id":"m","api_key_env":"K"})",
         "missing field `provider` at line 1 column 49", "names match with case"},
        {&setup, R"({"provider":"x","model_id":"m","api_key_env":"K","api_key":null})",
         R"(ok {"provider":"x","model_id":"m","api_key_env":"K"})", "optional members absent"},
        {&setup, R"(["x","m",null,"K",null,null,null])",
         R"(ok {"provider":"x","model_id":"m","api_key_env":"K"})", "seven elements"},
        {&setup, R"(["x","m",null,"K",null,null])",
         "invalid length 6, expected struct InitialConfigRequest with 7 elements at line 1 column "
         "28",
         "the array holds every member"},
        {&setup, R"("x")",
         R"(invalid type: string "x", expected struct InitialConfigRequest at line 1 column 3)",
         "a string"},
        {&computer_use, "{}", defaults, "every member defaulted"},
        {&computer_use, "[]", defaults, "also by position"},
        {&computer_use, R"({"text_only":null,"overlay":false})",
         defaults.substr(0, defaults.find("\"overlay\":null")) + "\"overlay\":false" +
             defaults.substr(defaults.find("\"overlay\":null") + 14),
         "null is absent for the two optional members"},
        {&computer_use, R"({"enabled":null})",
         "invalid type: null, expected a boolean at line 1 column 15", "null for a default"},
        {&computer_use, R"({"max_screenshots_in_context":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 32", "negative"},
        {&computer_use, R"({"max_screenshots_in_context":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 40", "above u32"},
        {&computer_use, R"({"max_screenshots_in_context":4.0})",
         "invalid type: floating point `4.0`, expected u32 at line 1 column 33", "a double"},
        {&computer_use, R"({"enabled":true,"enabled":false})",
         "duplicate field `enabled` at line 1 column 25", "given twice"},
        {&computer_use, R"({"enabled":true,})", "trailing comma at line 1 column 17", "comma"},
        {&computer_use, "42",
         "invalid type: integer `42`, expected struct ComputerUseConfigRequest at line 1 column 2",
         "a number"},
        {&computer_use, R"({"enabled":true} x)", "trailing characters at line 1 column 18",
         "after the record"},
        {&computer_use,
         R"([false,"","",false,"standard","",false,null,null,false,false,"curated",)"
         R"(30,60,4,false,1])",
         "trailing characters at line 1 column 86", "a seventeenth element"},
    });

    auto tuned = ComputerUseConfigRequest::from_json_text(
        R"({"\u0065nabled":true,"theme":{"a":[1,2]},"Enabled":false,)"
        R"("startup_timeout_seconds":45,"call_timeout_seconds":-3})");
    // ASSERT stops the test here on failure, as the lines below dereference the result.
    ASSERT_TRUE(tuned) << tuned.error().text();
    EXPECT_TRUE(tuned->enabled);
    EXPECT_EQ(tuned->startup_timeout_seconds, 45.0);
    // Whole numbers are accepted for the double members, and a negative timeout passes: reading
    // checks the type, not whether the number makes sense.
    EXPECT_EQ(tuned->call_timeout_seconds, -3.0);
    EXPECT_EQ(tuned->exposure, "curated");

    auto positional = ComputerUseConfigRequest::from_json_text(R"([true,"helper"])");
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_TRUE(positional->enabled);
    EXPECT_EQ(positional->command, "helper");
    // Two elements fill the first two members, and the members past the end of the array keep
    // their defaults.
    EXPECT_EQ(positional->permission_mode, "standard");
}

// Repeats are treated differently at the two levels. A record's own field may appear once, even if
// both values are equal. Inside env the keys are data, so a later value replaces the earlier one:
// b=1, a=2, b=3 is read as a=2, b=3, in key order.
TEST(CodecJsArgs, McpServersAndSkills) {
    // Null stands for absent only where a member is optional, such as command and url. A member
    // that merely has a default, such as args or include_builtin, may be left out but refuses
    // null. A server has eight members by position, so the ninth element is the one refused.
    check({
        {&servers, "[]", "ok []", "no servers"},
        {&servers, "[{},[]]",
         R"(ok [{"name":"","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}},)"
         R"({"name":"","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}}])",
         "empty object and empty array"},
        {&servers, R"([{"enabled":"true"}])",
         R"(invalid type: string "true", expected a boolean at line 1 column 18)",
         "a string for a boolean"},
        {&servers, R"([{"env":{"A":1}}])",
         "invalid type: integer `1`, expected a string at line 1 column 14", "a number in env"},
        {&servers, R"([{"env":{"b":"1","a":"2","b":"3"}}])",
         R"(ok [{"name":"","transport":"stdio","enabled":true,"args":[],"env":{"a":"2","b":"3"},)"
         R"("headers":{}}])",
         "sorted, the later value kept"},
        {&servers, R"([{"env":{},"env":{}}])", "duplicate field `env` at line 1 column 16",
         "two maps"},
        {&servers, R"([{"env":[]}])", "invalid type: sequence, expected a map at line 1 column 8",
         "a list for a map"},
        {&servers, R"([{"command":null,"url":null}])",
         R"(ok [{"name":"","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}}])",
         "null texts are absent"},
        {&servers, R"([{"args":null}])",
         "invalid type: null, expected a sequence at line 1 column 13", "null list"},
        {&servers, R"([{"transport":"sse","transport":"sse"}])",
         "duplicate field `transport` at line 1 column 31", "equal values still twice"},
        {&servers, R"([["n","stdio",true,null,[],{},null,{},1]])",
         "trailing characters at line 1 column 39", "nine elements"},
        {&skills, "{}", R"(ok {"include_builtin":true,"paths":[],"disabled":[]})", "defaults"},
        {&skills, R"({"include_builtin":null})",
         "invalid type: null, expected a boolean at line 1 column 23", "null"},
        {&skills, "null",
         "invalid type: null, expected struct SkillsConfigSummary at line 1 column 4",
         "null for the record"},
        {&skills, R"({"x":{"y":[{}]},"paths":["a"]})",
         R"(ok {"include_builtin":true,"paths":["a"],"disabled":[]})", "unknown members skipped"},
    });
}

// The printed record shows just the members that are set, so "ok {}" means a patch that changes
// nothing. Setting something to false, 0 or an empty list is a change and must stay visible.
TEST(CodecJsArgs, ConfigurationPatch) {
    // The timeout takes only integer tokens: 1e3 is refused although it equals 1000, and so is -0,
    // because both are read as doubles. The chunk timeout is a double and accepts integers, with
    // rounding: 9007199254740993 is 2^53 + 1, which no double can hold, so it comes back as
    // 9007199254740992.0. Inside a model entry, id may be missing and is then empty, but it may
    // not be null.
    check({
        {&patch, "{}", "ok {}", "nothing"},
        {&patch, "[]", "ok {}", "nothing, by position"},
        {&patch,
         R"({"auto_compact":null,"permission":null,"models":null,)"
         R"("daemon_idle_timeout_secs":null})",
         "ok {}", "null is absent, never cleared"},
        {&patch, R"({"auto_compact":false,"daemon_idle_timeout_secs":0})",
         R"(ok {"auto_compact":false,"daemon_idle_timeout_secs":0})", "false and zero are set"},
        {&patch, R"({"auto_compact":"yes"})",
         R"(invalid type: string "yes", expected a boolean at line 1 column 21)", "a string"},
        {&patch, R"({"daemon_idle_timeout_secs":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 30", "negative"},
        {&patch, R"({"daemon_idle_timeout_secs":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 31", "fraction"},
        {&patch, R"({"daemon_idle_timeout_secs":-0})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 30", "minus zero"},
        {&patch, R"({"daemon_idle_timeout_secs":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48",
         "beyond u64: a double, its exponent worded without a sign"},
        {&patch, R"({"daemon_idle_timeout_secs":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 31", "exponent"},
        {&patch, R"({"permission":"ask","permission":"auto"})",
         "duplicate field `permission` at line 1 column 32", "given twice"},
        {&patch, R"({"models":[]})", R"(ok {"models":[]})", "present and empty"},
        {&patch, R"({"models":{}})", "invalid type: map, expected a sequence at line 1 column 10",
         "a map for the list"},
        {&patch, R"({"models":[null]})",
         "invalid type: null, expected struct ModelEntryConfig at line 1 column 15",
         "null for an entry"},
        {&patch, R"({"primary_model":{"name":"x"}})",
         R"(ok {"primary_model":{"id":"","name":"x"}})", "id defaults to empty"},
        {&patch, R"({"primary_model":{"id":null}})",
         "invalid type: null, expected a string at line 1 column 27", "id refuses null"},
        {&patch, R"({"primary_model":{"stream_chunk_timeout_seconds":3}})",
         R"(ok {"primary_model":{"id":"","stream_chunk_timeout_seconds":3.0}})",
         "an integer for a double"},
        {&patch, R"({"primary_model":{"stream_chunk_timeout_seconds":9007199254740993}})",
         R"(ok {"primary_model":{"id":"","stream_chunk_timeout_seconds":9007199254740992.0}})",
         "the nearest double"},
        {&patch, R"({"primary_model":["m",null,null,null,null,null,null,null,null,null,1]})",
         "trailing characters at line 1 column 68", "an eleventh element"},
        {&patch, R"({"skills":{"include_builtin":false}})",
         R"(ok {"skills":{"include_builtin":false,"paths":[],"disabled":[]}})", "skills"},
    });

    // The params sent leave out what the patch does not set.
    auto read = agent_config_update_from_json_text(R"({"auto_compact":null,"models":[]})");
    ASSERT_TRUE(read) << read.error().text();
    // The null must vanish from the output rather than be written back as null, while the empty
    // list must survive, as it is a value that was set.
    EXPECT_EQ(json::to_compact(json::to_value(*read)), R"({"models":[]})");
}

TEST(CodecJsArgs, BlankTexts) {
    // The last two entries are UTF-8 for a no-break space, and for an ideographic space and a line
    // separator around a plain one. Blank is therefore wider here than the four whitespace bytes
    // JSON allows between tokens.
    for (std::string_view blank : {"", " ", "\t\r\n", "\xC2\xA0", "\xE3\x80\x80 \xE2\x80\xA8"}) {
        EXPECT_TRUE(is_blank(blank)) << blank;
    }
    // A byte order mark is not white space, and neither is a byte that is not valid UTF-8, so both
    // count as content.
    for (std::string_view text : {"[]", " x ", "\xEF\xBB\xBF", "\xFF"}) {
        EXPECT_FALSE(is_blank(text)) << text;
    }
}

// A million brackets: read values stop at the limit, skipped ones are walked without a stack.
TEST(CodecJsArgs, AMillionNestedBrackets) {
    constexpr std::size_t kDeep = 1'000'000;
    const std::string open = repeat("[", kDeep);
    const std::string deep = open + repeat("]", kDeep);
    // The text never closes its brackets, but the limit is met at column 128, long before the end
    // of input could be.
    EXPECT_EQ(value(open), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(values(deep), "recursion limit exceeded at line 1 column 128");
    // The first bracket is the list itself. The second stands where a string belongs and is
    // refused before it is taken, hence column 1; the depth plays no part.
    EXPECT_EQ(strings(deep), "invalid type: sequence, expected a string at line 1 column 1");
    // The prefix {"permission": is 14 bytes long, and the refusal comes before the first bracket
    // after it.
    EXPECT_EQ(patch(R"({"permission":)" + deep + "}"),
              "invalid type: sequence, expected a string at line 1 column 14");
    EXPECT_EQ(skills(R"({"unknown":)" + deep + "}"),
              R"(ok {"include_builtin":true,"paths":[],"disabled":[]})");
    // The prefix is 11 bytes and the brackets take columns 12 to 1000011. The closing brace at
    // 1000012 then stands where the innermost list wants a value or its end.
    EXPECT_EQ(skills(R"({"unknown":)" + open + "}"),
              "expected value at line 1 column " + std::to_string(11 + kDeep + 1));
    // The same depth through objects, where each level also has a key and a colon to check and
    // must be closed by a brace.
    EXPECT_EQ(skills(R"({"unknown":)" + repeat("{\"a\":", kDeep) + "1" + repeat("}", kDeep) + "}"),
              R"(ok {"include_builtin":true,"paths":[],"disabled":[]})");
}

// Random bytes and damaged valid texts through every reader: each gives a record or a placed
// error, never a crash or a hang (run under the sanitizers too).
TEST(CodecJsArgs, RandomAndMutatedTextsNeverBreakTheReaders) {
    // Each of the nine readers has one valid text. Between them they cover both the keyed and the
    // positional form, escapes, and unknown members, so small damage still reaches deep into the
    // readers. A seed must not be empty: two of the mutations below take a remainder by its
    // length.
    const std::vector<std::pair<const Reader*, std::string>> seeds = {
        {&patch, R"({"permission":"ask","auto_compact":true,"daemon_idle_timeout_secs":600,)"
                 R"("primary_model":{"id":"m","name":"M","context_window":200000,)"
                 R"("stream_chunk_timeout_seconds":30.5},"models":[["a"],{"id":"b"}],)"
                 R"("skills":{"include_builtin":false,"paths":["/p"],"disabled":["x"]}})"},
        {&servers, R"([{"name":"fs","command":"npx","args":["-y","srv"],"env":{"K":"v"},"x":[{}]},)"
                   R"(["web","http",false,null,[],{},"http://h",{"A":"b"}]])"},
        {&attachments, R"([{"kind":"image","mime_type":"image/png","data":"AAAA","name":"a"}])"},
        {&setup, R"({"provider":"p","model_id":"m","api_key_env":"K","api_key":"s\u00e9"})"},
        {&computer_use, R"({"enabled":true,"text_only":false,"max_screenshots_in_context":9})"},
        {&values, R"([{"role":"user","text":"hi \"x\"","n":[1,-2,3.5e-3]},null,true])"},
        {&strings, R"(["a/b","c d","\ud83d\ude00"])"},
        {&skills, R"({"include_builtin":true,"paths":[]})"},
        {&value, R"({"projects":{"/a":{"trusted":true}}})"},
    };
    // Fragments that random bytes would rarely form: brackets and separators, cut-off escapes and
    // literals, numbers at the edge of a range, and known member names that can cause duplicates
    // or misplaced keys.
    static constexpr std::string_view kPieces[] = {
        "{",           "}",          "[",     "]",
        ",",           ":",          "\"",    "\\",
        "\\u",         "\\ud800",    "null",  "tru",
        "-",           "0",          "1e400", "18446744073709551616",
        "-0",          "\xff",       " ",     "\n",
        "\"enabled\"", "\"models\"",
    };
    // The fixed seed makes a failure come back on the next run of the same build.
    std::mt19937_64 rng(0x6a73'7465'7874ULL);
    std::size_t read = 0;
    for (std::size_t i = 0; i < 40000; ++i) {
        // Readers take turns, so each gets at least 4444 of the 40000 texts. The seed is copied
        // before it is changed, since later rounds start from it again.
        const auto& [reader, seed] = seeds[i % seeds.size()];
        std::string text = seed;
        switch (rng() % 4) {
            case 0:
                // Overwrites one to four bytes in place. The length stays the same, and two writes
                // may hit the same spot.
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
                    text[rng() % text.size()] = static_cast<char>(rng());
                }
                break;
            case 1:
                // Cuts the text to a length from 0 to one less than the original, so it is shorter
                // each time and sometimes empty.
                text.resize(rng() % text.size());
                break;
            case 2:
                for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
                    // The + 1 lets a piece go after the last byte as well. The size is read again
                    // for each insertion because the text has grown.
                    text.insert(rng() % (text.size() + 1), kPieces[rng() % std::size(kPieces)]);
                }
                break;
            default:
                // Drops the seed and builds 0 to 47 random bytes. Zero bytes and invalid UTF-8 can
                // occur; the text is passed with its length, so a zero byte does not end it.
                text.clear();
                for (std::size_t k = 0, n = rng() % 48; k < n; ++k) {
                    text += static_cast<char>(rng());
                }
        }
        std::string got = (*reader)(text);
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the text begins with "ok ".
        if (got.rfind("ok ", 0) == 0) {
            ++read;
        } else {
            // Whatever the damage, a refusal must carry its position. Which error it is does not
            // matter here.
            EXPECT_NE(got.find(" at line "), std::string::npos) << text << " -> " << got;
        }
    }
    // Some damaged texts must still be accepted; otherwise the loop would have exercised the error
    // paths alone.
    EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace kavrel::client::codec
