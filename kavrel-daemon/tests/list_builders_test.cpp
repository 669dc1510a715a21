/*
 * Compares the lists that the two builders return with exact compact JSON text, so entry order,
 * member order and left-out members are all checked by one string. Each test walks a table of
 * inputs and expected texts and passes every result through the same conversion helper. The cases
 * with environment lookups pin the variable they depend on, so the outcome does not change with
 * the machine.
 */
#include "builders/list_builders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "json/writer.h"
#include "support/environment.h"

namespace kavrel::daemon {
namespace {

std::string text_of(json::Array list) {
    return json::to_compact(json::Value(std::move(list)));
}

TEST(ContextPartEntries, OnePerPartInOrder) {
    // The lowest and highest 32-bit values must come out as they are, and so must a negative token
    // count. A part without a count has no "count" member, while a count of 0 is written as
    // "count":0.
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::vector<ContextPart> parts;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{{"system_prompt", 1200, std::nullopt}},
         R"([{"kind":"system_prompt","tokens":1200,"method":"estimate"}])"},
        {{{"tools", 0, 0}, {"messages", -5, 3}, {"files", lowest, 2147483647}},
         R"([{"kind":"tools","tokens":0,"method":"estimate","count":0},)"
         R"({"kind":"messages","tokens":-5,"method":"estimate","count":3},)"
         R"({"kind":"files","tokens":-2147483648,"method":"estimate","count":2147483647}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(context_part_entries(c.parts, "estimate")), c.expected);
    }
}

TEST(NameValueEntries, ByNameWithValuesExpanded) {
    // Kept out of the environment for the length of the test, so "x${KAVREL_TEST_LIST_UNSET}"
    // expands to "x" on any machine.
    kavrel::testing::ScopedEnv unset("KAVREL_TEST_LIST_UNSET", std::nullopt);
    const std::map<std::string, std::string> vars = {{"TOKEN", "s3cr\"t"}, {"HOST", "h"}};
    struct Case {
        std::map<std::string, std::string> entries;
        const char* expected;
    };
    // The input map sorts by name, so "b" given before "a" is listed after it. "${}" names no
    // variable and stays as text. The quote inside TOKEN's value must come out escaped in the
    // JSON.
    const Case cases[] = {
        {{}, "[]"},
        {{{"b", "2"}, {"a", "1"}}, R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])"},
        {{{"Authorization", "Bearer ${TOKEN}"}},
         R"([{"name":"Authorization","value":"Bearer s3cr\"t"}])"},
        {{{"URL", "${HOST}"}, {"EMPTY", "${}"}, {"GONE", "x${KAVREL_TEST_LIST_UNSET}"}},
         R"([{"name":"EMPTY","value":"${}"},{"name":"GONE","value":"x"},)"
         R"({"name":"URL","value":"h"}])"},
        // Names are never expanded.
        {{{"${TOKEN}", "v"}}, R"([{"name":"${TOKEN}","value":"v"}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(name_value_entries(c.entries, vars)), c.expected);
    }
}

}  // namespace
}  // namespace kavrel::daemon
