// The reader against hostile input: random bytes, mutations of valid texts, deep nesting and
// long strings. Nothing may crash, hang or leak (the sanitizer build runs this too); every
// failure is a known message with a position inside the text; and whatever reads is stable
// when written and read again.
//
// The inputs come from a fixed seed; KAVREL_FUZZ_SEED=<n> picks another one and
// KAVREL_FUZZ_ROUNDS=<n> runs longer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "json_test_records.h"
#include "rpc/rpc.h"
#include "text/utf8.h"

namespace kavrel::json {
namespace {

using namespace test_records;

// ---------------------------------------------------------------------------------------------
// Records read from the fuzzed texts: nesting, defaults, optionals, numbers of several widths,
// a map, a free value, a unit enum and an internally tagged enum (the shared ones in
// json_test_records.h).

struct Numbers {
    std::uint16_t port = 0;
    std::int32_t code = 0;
    std::optional<std::uint64_t> limit;
    double timeout_seconds = 0;
    std::int64_t exit_code = 0;
    std::map<std::string, std::string> env;
};
constexpr auto describe_json(Of<Numbers>) {
    using R = Numbers;
    return record<R>("Numbers",                                                  //
                     member("port", &R::port),                                   //
                     member("code", &R::code, defaulted),                        //
                     member("limit", &R::limit, usize),                          //
                     member("timeout_seconds", &R::timeout_seconds, defaulted),  //
                     member("exit_code", &R::exit_code, defaulted),              //
                     member("env", &R::env, defaulted | skip_empty));
}

struct ToolEnd {
    std::string tool_call_id;
    std::string status;
    std::vector<Numbers> diffs;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> output;
};
constexpr auto describe_json(Of<ToolEnd>) {
    using R = ToolEnd;
    return record<R>("ToolEnd",                                           //
                     member("tool_call_id", &R::tool_call_id),            //
                     member("status", &R::status),                        //
                     member("diffs", &R::diffs, defaulted | skip_empty),  //
                     member("exit_code", &R::exit_code),                  //
                     member("output", &R::output));
}
using Event = std::variant<StatusChanged, ToolStart, ToolEnd>;
constexpr auto describe_json(Of<Event>) {
    return tagged<Event>("SessionEventKind", "type", "session_status_changed", "tool_start",
                         "tool_end");
}

struct TimedEnvelope {
    std::string session_id;
    std::uint64_t seq = 0;
    std::uint64_t timestamp_ms = 0;
    Event event;
};
constexpr auto describe_json(Of<TimedEnvelope>) {
    using R = TimedEnvelope;
    return record<R>("EventEnvelope",                           //
                     member("session_id", &R::session_id),      //
                     member("seq", &R::seq),                    //
                     member("timestamp_ms", &R::timestamp_ms),  //
                     member("event", &R::event));
}

// Valid texts the mutations start from, in object and array forms.
const char* const kSeeds[] = {
    R"({"jsonrpc":"2.0","id":1,"method":"kavrel/session/prompt","params":{"session_id":"s1","text":"hi \"there\"\n","attachments":[{"kind":"image","mime_type":"image/png","data":"iVBORw0KGgo=","name":"a.png"}]}})",
    R"({"jsonrpc":"2.0","id":"x-7","method":"kavrel/session/steer","params":["s1","st","go",[]]})",
    R"({"session_id":"s","text":"t","attachments":[["image","image/png","AAAA"],{"mime_type":"a","data":"b"}]})",
    R"(["s","hi",[{"mime_type":"text/plain","data":"aGk=","name":null}]])",
    R"({"session_id":"abc","seq":18446744073709551615,"timestamp_ms":1717171717123,"event":{"type":"tool_start","tool_call_id":"c1","name":"Bash","raw_input":{"command":"ls -la","n":[1,-2,3.5e-7,-0,1e300,{"deep":[[[]]]}]}}})",
    R"({"event":{"status":"busy","type":"session_status_changed"},"session_id":"s","seq":1,"timestamp_ms":2})",
    R"({"session_id":"s","seq":3,"timestamp_ms":4,"event":["tool_end","c2","failed",[{"port":8080,"env":{"A":"1","B":"\u00e9\ud83d\ude00"}}],-1,"out\ttab"]})",
    R"({"port":65535,"code":-2147483648,"limit":null,"timeout_seconds":1.5,"exit_code":-9223372036854775808,"env":{"z":"","a":"\\"}})",
    R"([443,7,12,0.25,0,{"K":"V"}])",
    R"([null,true,false,0,-1,1.0,-0.0,"\u0000\u001f\/",{"":{}},[[],[{}]]])",
    R"("just a string with \\ and \" and \u2028")",
    R"({"a":{"b":{"c":{"d":[1,2,{"e":"f"}]}}},"a":2})",
    "  \r\n\t{ \"type\" : \"tool_end\" , \"tool_call_id\" : \"x\" , \"status\" : \"ok\" }\n",
    R"("busy")",
    R"({"aborting":null})",
};

// Pieces that mutations insert: structure, escapes, numbers at the edges, bad UTF-8.
const char* const kTokens[] = {
    "[",
    "]",
    "{",
    "}",
    "\"",
    ":",
    ",",
    "\\",
    "\\u",
    "\\ud800",
    "\\udc00",
    "\\ud83d\\ude00",
    "\\x",
    "null",
    "true",
    "fals",
    "-",
    "0",
    "01",
    "1e400",
    "-1e-400",
    "18446744073709551616",
    "-9223372036854775809",
    "1.",
    ".5",
    "1e",
    "\xFF",
    "\xC3",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xE2\x82",
    "\x01",
    "\n",
    "\"type\":",
    "\"session_id\":",
    "\"seq\":",
    "\"event\":",
    "\"params\":",
    "\"tool_end\"",
    "\"busy\"",
    "\"type\":\"tool_start\",",
};

// Pieces that keep a string valid (the last ones are bad UTF-8, which reads as U+FFFD).
const char* const kStringPieces[] = {
    "\\n",
    "\\\"",
    "\\\\",
    "\\/",
    "\\u0001",
    "\\u00e9",
    "\\ud83d\\ude00",
    "\xC3\xA9",
    "\xF0\x9F\x98\x80",
    "\x7F",
    "busy",
    "tool_end",
    "\xFF",
    "\xC3",
    "\xED\xA0\x80",
};

class Inputs {
  public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    std::string random_bytes() {
        std::string s(pick(48), '\0');
        for (char& c : s) c = static_cast<char>(rng_());
        return s;
    }

    // Random text from JSON's own alphabet, which reaches far deeper into the grammar.
    std::string random_json_ish() {
        static constexpr std::string_view kAlphabet =
            "[]{}\":,\\ 0123456789-+.eEtrufalsn\"u\xC3\xA9";
        std::string s;
        for (std::size_t i = pick(64); i > 0; --i) {
            if (pick(6) == 0) {
                s += kTokens[pick(std::size(kTokens))];
            } else {
                s += kAlphabet[pick(kAlphabet.size())];
            }
        }
        return s;
    }

    std::string mutated() {
        std::string s = kSeeds[pick(std::size(kSeeds))];
        for (std::size_t n = pick(3) == 0 ? 2 + pick(3) : 1; n > 0; --n) mutate(s);
        return s;
    }

  private:
    void mutate(std::string& s) {
        std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
        switch (pick(8)) {
            case 0:  // bit flip
                if (!s.empty()) s[std::min(at, s.size() - 1)] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:  // truncation
                s.resize(at);
                break;
            case 2:  // insertion
                s.insert(at, kTokens[pick(std::size(kTokens))]);
                break;
            case 3:  // deletion
                s.erase(at, 1 + pick(8));
                break;
            case 4: {  // a slice repeated: duplicate members, extra elements
                std::size_t from = pick(s.size() + 1);
                std::string slice = s.substr(from, pick(24));
                s.insert(at, slice);
                break;
            }
            case 5:  // one byte replaced
                if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(rng_());
                break;
            case 6: {  // a digit changed: mostly still valid, often out of a type's range
                std::size_t d = s.find_first_of("0123456789", at);
                if (d != std::string::npos) s[d] = static_cast<char>('0' + pick(10));
                break;
            }
            default: {  // a piece put after a double quote: mostly inside a string
                std::size_t q = s.find('"', at);
                if (q != std::string::npos)
                    s.insert(q + 1, kStringPieces[pick(std::size(kStringPieces))]);
                break;
            }
        }
    }

    std::mt19937_64 rng_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// ---------------------------------------------------------------------------------------------
// What every read must satisfy

const std::string_view kSyntaxErrors[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

const std::string_view kRecordErrorPrefixes[] = {
    "invalid type: ",    "invalid value: ", "invalid length ",
    "duplicate field `", "missing field `", "unknown variant `",
};

bool is_syntax_error(std::string_view m) {
    return std::find(std::begin(kSyntaxErrors), std::end(kSyntaxErrors), m) !=
           std::end(kSyntaxErrors);
}

bool is_record_error(std::string_view m) {
    return std::any_of(std::begin(kRecordErrorPrefixes), std::end(kRecordErrorPrefixes),
                       [&](std::string_view p) { return m.starts_with(p); });
}

std::string shown(std::string_view text) {
    std::string s = describe_string(text.substr(0, 300));
    if (text.size() > 300) s += " ... (" + std::to_string(text.size()) + " bytes)";
    return s;
}

// A text error: a known message, and a position that lies inside the text (or just past its
// end), written after the message as " at line L column C".
void expect_text_error(const ReadError& e, std::string_view text, bool record) {
    EXPECT_TRUE(is_syntax_error(e.message) || (record && is_record_error(e.message)))
        << "unknown message \"" << e.message << "\" for " << shown(text);
    ASSERT_TRUE(e.has_position()) << e.message << " for " << shown(text);
    std::size_t line_start = 0;
    for (std::uint64_t l = 1; l < e.line; ++l) {
        std::size_t nl = text.find('\n', line_start);
        ASSERT_NE(nl, std::string_view::npos)
            << e.text() << " names a line past the end of " << shown(text);
        line_start = nl + 1;
    }
    EXPECT_LE(line_start + e.column, text.size()) << e.text() << " for " << shown(text);
    std::size_t nl = text.find('\n', line_start);
    if (nl != std::string_view::npos) {
        EXPECT_LE(line_start + e.column, nl + 1) << e.text() << " for " << shown(text);
    }
    EXPECT_TRUE(e.text().ends_with(" at line " + std::to_string(e.line) + " column " +
                                   std::to_string(e.column)))
        << e.text();
}

// Compact text is valid UTF-8 without control characters, so one message stays one line.
void expect_clean_compact(std::string_view out) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    const auto* end = p + out.size();
    while (p < end) {
        ASSERT_GE(*p, 0x20) << "raw control character in " << shown(out);
        int n = text::utf8::sequence(p, end);
        ASSERT_GT(n, 0) << "invalid UTF-8 in " << shown(out);
        p += n;
    }
}

template <class T>
void check_record(std::string_view text, const Result<Value, ReadError>& free) {
    auto r = from_text<T>(text);
    if (!r) {
        expect_text_error(r.error(), text, true);
        return;
    }
    std::string first = to_text(*r);
    expect_clean_compact(first);
    auto again = from_text<T>(first);
    ASSERT_TRUE(again) << again.error().text() << " re-reading " << shown(first);
    EXPECT_EQ(to_text(*again), first) << "from " << shown(text);
    // The value path agrees with the text path wherever the text holds a readable value.
    if (free) {
        auto v = from_value<T>(*free);
        ASSERT_TRUE(v) << v.error().message << " (value path) for " << shown(text);
        EXPECT_EQ(to_text(*v), first) << "value path of " << shown(text);
        EXPECT_EQ(to_compact(to_value(*r)), first);
    }
}

// Errors of the value path are the record texts, without a position.
template <class T>
void check_value_error(const Value& v) {
    auto r = from_value<T>(v);
    if (r) return;
    EXPECT_TRUE(is_record_error(r.error().message))
        << "unknown message \"" << r.error().message << "\"";
    EXPECT_FALSE(r.error().has_position());
}

void check(std::string_view text) {
    auto free = parse(text);
    if (free) {
        std::string first = to_compact(*free);
        expect_clean_compact(first);
        auto again = parse(first);
        ASSERT_TRUE(again) << again.error().text() << " re-reading " << shown(first);
        EXPECT_EQ(to_compact(*again), first) << "from " << shown(text);
        EXPECT_TRUE(*again == *free) << "from " << shown(text);
        auto indented = parse(to_indented(*free));
        ASSERT_TRUE(indented) << indented.error().text();
        EXPECT_EQ(to_compact(*indented), first);
        check_value_error<Prompt>(*free);
        check_value_error<TimedEnvelope>(*free);
        check_value_error<Numbers>(*free);
    } else {
        expect_text_error(free.error(), text, false);
    }
    check_record<Prompt>(text, free);
    check_record<TimedEnvelope>(text, free);
    check_record<Numbers>(text, free);
    check_record<Status>(text, free);

    auto req = rpc::RpcRequest::parse_text(text);
    if (!req) {
        expect_text_error(req.error(), text, true);
        return;
    }
    std::string first;
    req->serialize_text(first);
    expect_clean_compact(first);
    auto again = rpc::RpcRequest::parse_text(first);
    ASSERT_TRUE(again) << again.error().text() << " re-reading " << shown(first);
    std::string second;
    again->serialize_text(second);
    EXPECT_EQ(second, first);
}

class JsonFuzz : public testing::Test {
  protected:
    void SetUp() override {
        seed_ = env_number("KAVREL_FUZZ_SEED", 0x6b617672656cu);
        rounds_ = env_number("KAVREL_FUZZ_ROUNDS", 4000);
        RecordProperty("seed", std::to_string(seed_));
    }
    std::uint64_t seed_ = 0;
    std::uint64_t rounds_ = 0;
};

TEST_F(JsonFuzz, SeedsAreValid) {
    // The mutations only mean something if they start from texts that read.
    for (const char* seed : kSeeds) {
        EXPECT_TRUE(parse(seed)) << seed;
        check(seed);
    }
}

TEST_F(JsonFuzz, RandomBytes) {
    SCOPED_TRACE("KAVREL_FUZZ_SEED=" + std::to_string(seed_));
    Inputs in(seed_);
    for (std::uint64_t i = 0; i < rounds_ && !HasFatalFailure() && !HasNonfatalFailure(); ++i) {
        check(in.random_bytes());
        check(in.random_json_ish());
    }
}

TEST_F(JsonFuzz, MutatedValidTexts) {
    SCOPED_TRACE("KAVREL_FUZZ_SEED=" + std::to_string(seed_));
    Inputs in(seed_ + 1);
    for (std::uint64_t i = 0; i < rounds_ && !HasFatalFailure() && !HasNonfatalFailure(); ++i) {
        check(in.mutated());
    }
}

// ---------------------------------------------------------------------------------------------
// Deep nesting: bounded on every path that builds values, and no recursion where values are
// skipped.

std::string repeated(std::string_view piece, std::size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

constexpr std::size_t kMillion = 1000000;

struct DeepCase {
    const char* name;
    std::string text;
    std::string parse_error;  // json::parse, with position
};

TEST(JsonFuzzNesting, MillionLevelsFailAtTheLimit) {
    const std::string arrays = repeated("[", kMillion);
    const std::string objects = repeated("{\"a\":", kMillion);
    const std::string mixed = repeated("[{\"a\":", kMillion / 2);
    const std::string closed = repeated("[", kMillion) + repeated("]", kMillion);
    const DeepCase cases[] = {
        {"arrays", arrays, "recursion limit exceeded at line 1 column 128"},
        {"objects", objects, "recursion limit exceeded at line 1 column 636"},
        {"mixed", mixed, "recursion limit exceeded at line 1 column 380"},
        {"closed", closed, "recursion limit exceeded at line 1 column 128"},
    };
    for (const DeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse(c.text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().text(), c.parse_error);
        // Read as a record, an unknown member is skipped within the same limit: the text fails
        // there, or at the first element of the wrong kind.
        auto p = from_text<Prompt>(c.text);
        ASSERT_FALSE(p);
        expect_text_error(p.error(), c.text, true);
        // As the params or the id of a request the value is bounded the same way.
        auto req = rpc::RpcRequest::parse_text(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" +
                                               c.text + "}");
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error().message, "recursion limit exceeded");
        auto tool = from_text<TimedEnvelope>(
            R"({"session_id":"s","seq":1,"timestamp_ms":1,"event":{"type":"tool_start","tool_call_id":"c","name":"n","raw_input":)" +
            c.text + "}}");
        ASSERT_FALSE(tool);
        EXPECT_EQ(tool.error().message, "recursion limit exceeded");
    }
}

TEST(JsonFuzzNesting, UnknownMembersAreSkippedWithinTheDepthLimit) {
    // Each piece opens two levels; the record (and the event inside the envelope) count too.
    auto deep = [](std::size_t pieces) {
        return repeated("[{\"a\":", pieces) + "0" + repeated("}]", pieces);
    };
    auto prompt = [](const std::string& member) {
        return R"({"session_id":"s","extra":)" + member + R"(,"text":"t"})";
    };
    // The tag of an event found after a deep member: skipped once, then read again.
    auto event = [](const std::string& member) {
        return R"({"session_id":"s","seq":1,"timestamp_ms":1,"event":{"x":)" + member +
               R"(,"type":"session_status_changed","status":"busy"}})";
    };
    struct Case {
        const char* name;
        std::string text;
        bool envelope;
        bool ok;
    };
    const Case cases[] = {
        {"prompt at the limit", prompt(deep(63)), false, true},
        {"prompt one past it", prompt(deep(64)), false, false},
        {"prompt far past it", prompt(deep(100000)), false, false},
        {"event at the limit", event(deep(62)), true, true},
        {"event one past it", event(deep(63)), true, false},
        {"event far past it", event(deep(100000)), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.envelope) {
            auto e = from_text<TimedEnvelope>(c.text);
            ASSERT_EQ(e.ok(), c.ok) << (e ? "" : e.error().text());
            if (!c.ok) {
                EXPECT_EQ(e.error().message, "recursion limit exceeded");
            } else {
                EXPECT_EQ(
                    to_text(*e),
                    R"({"session_id":"s","seq":1,"timestamp_ms":1,"event":{"type":"session_status_changed","status":"busy"}})");
            }
        } else {
            auto p = from_text<Prompt>(c.text);
            ASSERT_EQ(p.ok(), c.ok) << (p ? "" : p.error().text());
            if (!c.ok) {
                EXPECT_EQ(p.error().message, "recursion limit exceeded");
            } else {
                EXPECT_EQ(to_text(*p), R"({"session_id":"s","text":"t"})");
            }
        }
    }
    // Cut short, the skip still ends with an error at the end of the text.
    const std::string cut = prompt(deep(63)).substr(0, 26 + deep(63).size() / 2);
    auto c = from_text<Prompt>(cut);
    ASSERT_FALSE(c);
    expect_text_error(c.error(), cut, true);
    EXPECT_EQ(c.error().column, cut.size());
}

// ---------------------------------------------------------------------------------------------
// Long strings

TEST(JsonFuzzStrings, LongTextsWithEscapesAndBadBytes) {
    std::mt19937_64 rng(env_number("KAVREL_FUZZ_SEED", 0x6b617672656cu));
    static const char* const kPieces[] = {
        "plain ascii text ",
        "\\n",
        "\\t",
        "\\\"",
        "\\\\",
        "\\/",
        "\\u00e9",
        "\\u2028",
        "\\ud83d\\ude00",
        "\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80",
        "\xFF",              // never valid
        "\xC3",              // cut short
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xE2\x82",          // cut short
        "\x80",              // a lone continuation byte
    };
    for (int round = 0; round < 3; ++round) {
        std::string body;
        while (body.size() < (std::size_t(1) << 17)) body += kPieces[rng() % std::size(kPieces)];
        const std::string text = "\"" + body + "\"";
        SCOPED_TRACE("round " + std::to_string(round));
        auto v = parse(text);
        ASSERT_TRUE(v) << v.error().text();
        std::string out = to_compact(*v);
        expect_clean_compact(out);
        auto again = parse(out);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(to_compact(*again), out);
        EXPECT_TRUE(*again == *v);
        // Inside a record member the same text reads the same way.
        auto p = from_text<Prompt>(R"({"session_id":"s","text":)" + text + "}");
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->text, v->as_string());
        // A bad escape late in the text still fails with its position.
        const std::string bad = text.substr(0, text.size() - 1) + "\\q\"";
        auto b = parse(bad);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message, "invalid escape");
        expect_text_error(b.error(), bad, false);
        // And one that never closes ends at the end of the text.
        auto open = parse(text.substr(0, text.size() - 1));
        ASSERT_FALSE(open);
        EXPECT_EQ(open.error().message, "EOF while parsing a string");
    }
}

}  // namespace
}  // namespace kavrel::json
