#pragma once

// The positional (array) form of a described record, built from its descriptor so that the
// tests can read every record back from both forms. Free values stay as they are; absent
// optional members become null, and with trim the trailing nulls that the reader may default
// are left off.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace kavrel::wire::forms {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
json::Value array_form(const T& x, bool trim = false);

template <class R>
json::Array record_elements(const R& x, bool trim) {
    using Ops = json::RecordOps<R>;
    json::Array a;
    a.reserve(Ops::N);
    constexpr auto defaultable = []<std::size_t... Is>(std::index_sequence<Is...>) {
        return std::array<bool, Ops::N>{Ops::template missing_ok_in_array<Is>()...};
    }
    (typename Ops::Indexes{});
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (a.push_back(array_form(x.*(Ops::template field<Is>().ptr), trim)), ...);
    }
    (typename Ops::Indexes{});
    while (trim && !a.empty() && a.back().is_null() && defaultable[a.size() - 1]) a.pop_back();
    return a;
}

template <class T>
json::Value array_form(const T& x, bool trim) {
    if constexpr (std::is_same_v<T, json::Value>) {
        return x;
    } else if constexpr (json::DescribedRecord<T>) {
        return json::Value(record_elements(x, trim));
    } else if constexpr (json::DescribedTagged<T>) {
        return std::visit(
            [&](const auto& alt) {
                json::Array a = record_elements(alt, trim);
                std::string_view tag = json::descriptor<T>.tags[x.index()];
                a.insert(a.begin(), json::Value(tag));
                return json::Value(std::move(a));
            },
            x);
    } else if constexpr (IsOptional<T>::value) {
        return x ? array_form(*x, trim) : json::Value();
    } else if constexpr (IsVector<T>::value) {
        json::Array a;
        for (const auto& e : x) a.push_back(array_form(e, trim));
        return json::Value(std::move(a));
    } else {
        return json::to_value(x);
    }
}

// What one read of a text or value gave, for comparing against a record.
template <class T>
std::string read_failure(const Result<T, json::ReadError>& r) {
    return r ? std::string() : r.error().text();
}

// Both writers give text; it reads back equal from the text, from its value, and from the
// array form (whole and trimmed), by both readers.
template <class T>
void expect_round_trip(const T& record, std::string_view expected_text) {
    std::string text = json::to_text(record);
    EXPECT_EQ(text, expected_text);
    EXPECT_EQ(json::to_compact(json::to_value(record)), text);
    if constexpr (requires { record.serialize_value(); }) {
        EXPECT_EQ(json::to_compact(record.serialize_value()), text);
    }
    if constexpr (requires(std::string & out) { record.serialize_text(out); }) {
        std::string appended = "before";
        record.serialize_text(appended);
        EXPECT_EQ(appended, "before" + text);
    }

    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text) << read_failure(from_text);
    EXPECT_TRUE(*from_text == record) << text;
    auto from_value = json::from_value<T>(json::to_value(record));
    ASSERT_TRUE(from_value) << read_failure(from_value);
    EXPECT_TRUE(*from_value == record) << text;

    for (bool trim : {false, true}) {
        json::Value array = array_form(record, trim);
        std::string array_text = json::to_compact(array);
        auto a_value = json::from_value<T>(array);
        ASSERT_TRUE(a_value) << array_text << ": " << read_failure(a_value);
        EXPECT_TRUE(*a_value == record) << array_text;
        auto a_text = json::from_text<T>(array_text);
        ASSERT_TRUE(a_text) << array_text << ": " << read_failure(a_text);
        EXPECT_TRUE(*a_text == record) << array_text;
    }
}

// The error text of reading input as T, from the text and from its parsed value.
template <class T>
std::pair<std::string, std::string> read_errors(std::string_view input) {
    auto t = json::from_text<T>(input);
    auto v = json::parse(input);
    std::string value_error = "unreadable";
    if (v) {
        auto r = json::from_value<T>(*v);
        value_error = r ? "ok" : r.error().text();
    }
    return {t ? "ok" : t.error().text(), value_error};
}

}  // namespace kavrel::wire::forms
