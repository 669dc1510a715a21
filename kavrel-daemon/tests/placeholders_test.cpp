/*
 * Checks how expand_placeholders fills ${NAME} references from a map and, failing that, from the
 * process environment. The variables and both maps are set up first because the table rows depend
 * on them. Each row makes one call and compares the whole result, so the text around a reference
 * is checked too.
 */
#include "config/placeholders.h"

#include <gtest/gtest.h>

#include "support/environment.h"

namespace kavrel::daemon {
namespace {

TEST(ExpandPlaceholders, References) {
    kavrel::testing::ScopedEnv env;
    env.set("KAVREL_TEST_PLACEHOLDER_ENV", "from-env");
    env.set("KAVREL_TEST_PLACEHOLDER_EMPTY", "");
    env.set("KAVREL_TEST_PLACEHOLDER_UNSET", std::nullopt);
    // The row for this name expects "ab", so the readable start "ok" is dropped together with the
    // bad bytes.
    env.set("KAVREL_TEST_PLACEHOLDER_BYTES", "ok\xff\xfe");
    const std::map<std::string, std::string> vars = {
        {"A", "x"},     {"B", "y"},         {"a_1", "lower"},
        {"1", "digit"}, {"NESTED", "${B}"}, {"KAVREL_TEST_PLACEHOLDER_ENV", "mine"},
    };
    // An empty map makes the lookup go on to the environment for a name that vars also defines.
    const std::map<std::string, std::string> no_vars;
    struct Case {
        const char* text;
        // Held by reference, so both maps must outlive the table.
        const std::map<std::string, std::string>& vars;
        const char* expected;
        const char* why;
    };
    // In "${${A}}" the first opener is followed by a dollar, so it stays as text; "${A}" then
    // gives x and the last brace is copied.
    const Case cases[] = {
        {"", vars, "", "empty text"},
        {"plain $A {A} $ { }", vars, "plain $A {A} $ { }", "no reference"},
        {"${A}", vars, "x", "a whole value"},
        {"pre-${A}-post", vars, "pre-x-post", "inside a text"},
        {"${A}${B}", vars, "xy", "side by side"},
        {"${a_1}${1}", vars, "lowerdigit", "letters, digits, underscores"},
        {"${}", vars, "${}", "empty name stays"},
        {"${A-B}", vars, "${A-B}", "another character in the name"},
        {"${A", vars, "${A", "never closed"},
        {"${A }", vars, "${A }", "a blank in the name"},
        {"${é}", vars, "${é}", "non-ASCII name"},
        {"${${A}}", vars, "${x}", "scanning goes on after a literal ${"},
        {"$${A}", vars, "$x", "a dollar before"},
        {"${A}}", vars, "x}", "a brace after"},
        {"${NESTED}", vars, "${B}", "values are not expanded again"},
        {"${KAVREL_TEST_PLACEHOLDER_ENV}", no_vars, "from-env", "from the environment"},
        {"${KAVREL_TEST_PLACEHOLDER_ENV}", vars, "mine", "the map comes first"},
        {"a${KAVREL_TEST_PLACEHOLDER_UNSET}b", vars, "ab", "unknown: nothing"},
        {"a${KAVREL_TEST_PLACEHOLDER_EMPTY}b", vars, "ab", "set but empty"},
        {"a${KAVREL_TEST_PLACEHOLDER_BYTES}b", vars, "ab", "not UTF-8 in the environment"},
        {"${", vars, "${", "only the opener"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_placeholders(c.text, c.vars), c.expected) << c.why << ": " << c.text;
    }
}

}  // namespace
}  // namespace kavrel::daemon
