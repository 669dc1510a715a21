// Workspace and hand-off records: their wire texts and the params readers of the dispatcher.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/record.h"
#include "support/golden.h"
#include "wire/workspace_records.h"

namespace kavrel::wire {
namespace {

using kavrel::testing::parse_json;

// Written as the golden text, read back equal from it and from its array form.
template <class R>
void expect_wire_form(const R& record, std::string_view golden, std::string_view array_form) {
    // The helper is called many times from one test; the trace adds the golden text to its
    // failures, so the record at fault can be told apart. A failed ASSERT below ends just this
    // call.
    SCOPED_TRACE(golden);
    EXPECT_EQ(json::to_text(record), golden);
    // Reads the literal text and not the writer's output, so a writer and a reader that are wrong
    // in the same way are still caught.
    auto back = json::from_text<R>(golden);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, record);
    // The array form names no members, so it pins their order. It may also be shorter than the
    // record where the trailing members can be left off: ["/w"] must equal the revert request with
    // no files and include_untracked false.
    auto positional = json::from_text<R>(array_form);
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(*positional, record);
}

TEST(WorkspaceRecords, GoldenTextsReadBackEqual) {
    // false and 0 are written like other values, not left out as unset.
    expect_wire_form(WorkspaceRecord{"/w/a", false, 0},
                     R"({"path":"/w/a","trusted":false,"registered_at_ms":0})",
                     R"(["/w/a",false,0])");
    // The path holds two quotes and a backslash, each escaped once in JSON; the raw strings show
    // that escape as it goes over the wire. The time is 2^64-1 and must survive both directions
    // without rounding.
    expect_wire_form(
        WorkspaceRecord{"/w/\"q\"\\b", true, 18446744073709551615u},
        R"({"path":"/w/\"q\"\\b","trusted":true,"registered_at_ms":18446744073709551615})",
        R"(["/w/\"q\"\\b",true,18446744073709551615])");

    // A detached worktree without a HEAD line: neither "branch" nor "head".
    expect_wire_form(WorktreeInfo{"/w/t", std::nullopt, std::nullopt, false},
                     R"({"path":"/w/t","is_main":false})", R"(["/w/t",null,null,false])");
    // When set, branch and head take their places before is_main. That is why the array of the
    // detached worktree above needs two nulls: without them, false would land where branch
    // belongs.
    expect_wire_form(WorktreeInfo{"/w/a", "main", "0123abcd", true},
                     R"({"path":"/w/a","branch":"main","head":"0123abcd","is_main":true})",
                     R"(["/w/a","main","0123abcd",true])");

    // A clean tree still writes all three lists.
    expect_wire_form(GitStatusSummary{"main", {}, {}, {}},
                     R"({"branch":"main","staged":[],"modified":[],"untracked":[]})",
                     R"(["main",[],[],[]])");
    expect_wire_form(
        GitStatusSummary{"feature/x", {"a.txt"}, {"b c.rs", "d/e"}, {"é.md"}},
        R"({"branch":"feature/x","staged":["a.txt"],"modified":["b c.rs","d/e"],"untracked":["é.md"]})",
        R"(["feature/x",["a.txt"],["b c.rs","d/e"],["é.md"]])");

    // The writer spells out the defaults, while the reader lets them be left off: files and
    // include_untracked are in the golden text but not in the array.
    expect_wire_form(WorkspaceRevertRequest{"/w", {}, false},
                     R"({"path":"/w","files":[],"include_untracked":false})", R"(["/w"])");
    expect_wire_form(WorkspaceRevertRequest{"/w", {"a", "b"}, true},
                     R"({"path":"/w","files":["a","b"],"include_untracked":true})",
                     R"(["/w",["a","b"],true])");

    // base is optional and vanishes when unset; body and draft have defaults and are written even
    // when empty or false.
    expect_wire_form(WorkspaceCreatePrRequest{"/w", "t", "", std::nullopt, false},
                     R"({"path":"/w","title":"t","body":"","draft":false})", R"(["/w","t"])");
    // The record's body holds a real line break. The raw strings hold a backslash and an n
    // instead, the escape JSON requires inside a string.
    expect_wire_form(
        WorkspaceCreatePrRequest{"/w", "Fix it", "line 1\nline 2", "main", true},
        R"({"path":"/w","title":"Fix it","body":"line 1\nline 2","base":"main","draft":true})",
        R"(["/w","Fix it","line 1\nline 2","main",true])");

    // No address in the tool's output: only "output".
    expect_wire_form(WorkspaceCreatePrResponse{std::nullopt, "no url here"},
                     R"({"output":"no url here"})", R"([null,"no url here"])");
    expect_wire_form(WorkspaceCreatePrResponse{"https://example.test/pr/1", "created"},
                     R"({"url":"https://example.test/pr/1","output":"created"})",
                     R"(["https://example.test/pr/1","created"])");

    expect_wire_form(WorkspaceListFilesRequest{"/w", std::nullopt, std::nullopt},
                     R"({"path":"/w"})", R"(["/w"])");
    expect_wire_form(WorkspaceListFilesRequest{"/w", "src/", 18446744073709551615u},
                     R"({"path":"/w","query":"src/","limit":18446744073709551615})",
                     R"(["/w","src/",18446744073709551615])");

    // target is written although it equals its default, while the three unset optional members
    // leave no key.
    expect_wire_form(HandoffOpenRequest{"/w", "ide", std::nullopt, std::nullopt, std::nullopt},
                     R"({"path":"/w","target":"ide"})", R"(["/w"])");
    // 4294967295 is 2^32-1, the largest line the u32 member can hold; ParamsReaders shows the next
    // number being refused.
    expect_wire_form(
        HandoffOpenRequest{"/w", "terminal", "zed", "src/main.rs", 4294967295u},
        R"({"path":"/w","target":"terminal","ide":"zed","file":"src/main.rs","line":4294967295})",
        R"(["/w","terminal","zed","src/main.rs",4294967295])");
}

TEST(WorkspaceRecords, ValueWritersMatchTheText) {
    // The worktree has no head, the status no modified files and the last record no url, so the
    // comparisons below also cover what is left out and what stays as an empty list.
    const WorkspaceRecord record{"/w/a", true, 7};
    const WorktreeInfo worktree{"/w/t", "dev", std::nullopt, false};
    const GitStatusSummary status{"main", {"s"}, {}, {"u"}};
    const WorkspaceCreatePrResponse pr{std::nullopt, "out"};

    // The value built directly must equal the one parsed from the record's text, so the two ways
    // of writing cannot drift apart.
    EXPECT_EQ(record.serialize_value(), parse_json(json::to_text(record)));
    EXPECT_EQ(worktree.serialize_value(), parse_json(json::to_text(worktree)));
    EXPECT_EQ(status.serialize_value(), parse_json(json::to_text(status)));
    // Compared with a literal, so an unset url has to be missing from the value and not null.
    EXPECT_EQ(pr.serialize_value(), parse_json(R"({"output":"out"})"));

    // Members keep their declaration order in the value too.
    EXPECT_EQ(json::to_compact(WorkspaceRecord(record).into_value()),
              R"({"path":"/w/a","trusted":true,"registered_at_ms":7})");
    EXPECT_EQ(json::to_compact(WorktreeInfo(worktree).into_value()),
              R"({"path":"/w/t","branch":"dev","is_main":false})");
    EXPECT_EQ(json::to_compact(GitStatusSummary(status).into_value()),
              R"({"branch":"main","staged":["s"],"modified":[],"untracked":["u"]})");
}

// What a reader made of params: the record's text, or the error's code and message.
template <class R>
std::string read_as(std::string_view params) {
    // Both outcomes become one string, so the table can keep them in one column. A success shows
    // the defaults the reader filled in, such as "target":"ide" for {"path":"/w"}; a failure
    // starts with its code, as in "-32602 invalid params: missing field `path`".
    auto r = R::from_params(parse_json(params));
    if (r) return json::to_text(*r);
    return std::to_string(r.error().code) + " " + r.error().message;
}

TEST(WorkspaceRecords, ParamsReaders) {
    struct Case {
        const char* why;
        // read_as yields a separate function for each record type; their common signature lets one
        // table mix the four requests.
        std::function<std::string(std::string_view)> read;
        const char* params;
        const char* expected;
    };
    const auto handoff = read_as<HandoffOpenRequest>;
    const auto create_pr = read_as<WorkspaceCreatePrRequest>;
    const auto revert = read_as<WorkspaceRevertRequest>;
    const auto list_files = read_as<WorkspaceListFilesRequest>;
    // Integers fail in two ways: 4294967296 and -1 are invalid values, out of range for u32, while
    // 1.5 and "3" are of the wrong type. null is accepted for ide, file, line and base, which are
    // optional, but refused for target, body and files, which merely have defaults. When several
    // members are missing the first declared is named, so {} reports path and not title. An array
    // must reach the last required member: ["/w"] lacks a title and fails at length 1.
    const Case cases[] = {
        {"target defaults to ide", handoff, R"({"path":"/w"})", R"({"path":"/w","target":"ide"})"},
        {"unknown members ignored", handoff, R"({"path":"/w","future":[1,{"x":2}],"ide":"code"})",
         R"({"path":"/w","target":"ide","ide":"code"})"},
        {"optional members may be null", handoff,
         R"({"path":"/w","ide":null,"file":null,"line":null})", R"({"path":"/w","target":"ide"})"},
        {"an explicit null target is refused", handoff, R"({"path":"/w","target":null})",
         "-32602 invalid params: invalid type: null, expected a string"},
        {"largest line", handoff, R"({"path":"/w","line":4294967295})",
         R"({"path":"/w","target":"ide","line":4294967295})"},
        {"line past u32", handoff, R"({"path":"/w","line":4294967296})",
         "-32602 invalid params: invalid value: integer `4294967296`, expected u32"},
        {"negative line", handoff, R"({"path":"/w","line":-1})",
         "-32602 invalid params: invalid value: integer `-1`, expected u32"},
        {"fractional line", handoff, R"({"path":"/w","line":1.5})",
         "-32602 invalid params: invalid type: floating point `1.5`, expected u32"},
        {"line as text", handoff, R"({"path":"/w","line":"3"})",
         "-32602 invalid params: invalid type: string \"3\", expected u32"},
        {"array form", handoff, R"(["/w","file_manager"])",
         R"({"path":"/w","target":"file_manager"})"},
        {"empty array", handoff, "[]",
         "-32602 invalid params: invalid length 0, expected struct HandoffOpenRequest with 5 "
         "elements"},
        {"absent params", handoff, "null",
         "-32602 invalid params: invalid type: null, expected struct HandoffOpenRequest"},
        {"text params", handoff, R"("/w")",
         "-32602 invalid params: invalid type: string \"/w\", expected struct "
         "HandoffOpenRequest"},
        {"path of the wrong kind", handoff, R"({"path":1})",
         "-32602 invalid params: invalid type: integer `1`, expected a string"},

        {"body, base and draft default", create_pr, R"({"path":"/w","title":"t"})",
         R"({"path":"/w","title":"t","body":"","draft":false})"},
        {"both required members missing: path named", create_pr, "{}",
         "-32602 invalid params: missing field `path`"},
        {"title missing", create_pr, R"({"path":"/w"})",
         "-32602 invalid params: missing field `title`"},
        {"path missing after title", create_pr, R"({"title":"t"})",
         "-32602 invalid params: missing field `path`"},
        {"draft of the wrong kind", create_pr, R"({"path":"/w","title":"t","draft":"yes"})",
         "-32602 invalid params: invalid type: string \"yes\", expected a boolean"},
        {"null body refused", create_pr, R"({"path":"/w","title":"t","body":null})",
         "-32602 invalid params: invalid type: null, expected a string"},
        {"null base is none", create_pr, R"({"path":"/w","title":"t","base":null})",
         R"({"path":"/w","title":"t","body":"","draft":false})"},
        {"array form with one element", create_pr, R"(["/w"])",
         "-32602 invalid params: invalid length 1, expected struct WorkspaceCreatePrRequest with "
         "5 elements"},

        {"files and include_untracked default", revert, R"({"path":"/w"})",
         R"({"path":"/w","files":[],"include_untracked":false})"},
        {"null files refused", revert, R"({"path":"/w","files":null})",
         "-32602 invalid params: invalid type: null, expected a sequence"},
        {"include_untracked of the wrong kind", revert, R"({"path":"/w","include_untracked":1})",
         "-32602 invalid params: invalid type: integer `1`, expected a boolean"},
        {"a file of the wrong kind", revert, R"({"path":"/w","files":["a",2]})",
         "-32602 invalid params: invalid type: integer `2`, expected a string"},

        {"largest limit", list_files, R"({"path":"/w","limit":18446744073709551615})",
         R"({"path":"/w","limit":18446744073709551615})"},
        {"negative limit", list_files, R"({"path":"/w","limit":-1})",
         "-32602 invalid params: invalid value: integer `-1`, expected usize"},
        {"fractional limit", list_files, R"({"path":"/w","limit":2.5})",
         "-32602 invalid params: invalid type: floating point `2.5`, expected usize"},
        {"query of the wrong kind", list_files, R"({"path":"/w","query":false})",
         "-32602 invalid params: invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        // A mismatch does not stop the loop, so one run reports each failing row, with its reason
        // and its params.
        EXPECT_EQ(c.read(c.params), c.expected) << c.why << ": " << c.params;
    }
}

TEST(WorkspaceRecords, ReadErrorsHaveNoData) {
    // The empty object fails for want of path. read_as shows just the code and the message, so the
    // absence of data is checked separately here.
    auto r = HandoffOpenRequest::from_params(parse_json("{}"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().data.has_value());
}

}  // namespace
}  // namespace kavrel::wire
