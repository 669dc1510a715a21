#pragma once

// The JSON texts a test spells out: read as free values, and compared with what the records
// write.

#include <gtest/gtest.h>

#include <string_view>

#include "json/record.h"
#include "json/value.h"

namespace kavrel::testing {

// The free value of a JSON text the test wrote or received; throws when it does not parse, so the
// test stops there with the text in its failure.
json::Value parse_json(std::string_view text);

// Written compactly (straight and through a free value) as golden, and read back equal from
// the text and from the free value.
template <class T>
void expect_golden(const T& record, std::string_view golden) {
    EXPECT_EQ(json::to_text(record), golden);
    EXPECT_EQ(json::to_text(json::to_value(record)), golden);
    auto from_text = json::from_text<T>(golden);
    ASSERT_TRUE(from_text) << golden << ": " << from_text.error().text();
    EXPECT_EQ(*from_text, record) << golden;
    auto from_value = json::from_value<T>(parse_json(golden));
    ASSERT_TRUE(from_value) << golden << ": " << from_value.error().text();
    EXPECT_EQ(*from_value, record) << golden;
}

}  // namespace kavrel::testing
