#pragma once

// A request's id as the request wrote it, which its reply echoes byte for byte. A free value
// would change some ids: 18446744073709551617 is beyond every integer kind and reads as the
// float 1.8446744073709552e+19, another number, and 1e3 would come back as 1000.0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.h"

namespace kavrel::rpc {

class RequestId {
  public:
    // null, the id of the reply to a request that could not be read.
    RequestId() = default;
    // The value's compact text: an id that comes as a value rather than as text.
    RequestId(const json::Value& id);  // NOLINT(google-explicit-constructor)
    // This side's calls, numbered.
    explicit RequestId(std::int64_t number);

    // `written`: the id's JSON text as it stood in its request; `value`: that text read. White
    // space between tokens is dropped; a text that is no valid UTF-8 gives the value's own
    // text, as every other text is written.
    static RequestId as_written(std::string_view written, const json::Value& value);

    // Compact JSON, valid UTF-8, no line feed.
    std::string_view text() const noexcept {
        return text_.empty() ? std::string_view("null") : std::string_view(text_);
    }
    // The text read back: a float for an integer beyond 64 bits.
    json::Value value() const;

    friend bool operator==(const RequestId& a, const RequestId& b) noexcept {
        return a.text() == b.text();
    }

  private:
    std::string text_;  // empty for null
};

}  // namespace kavrel::rpc

namespace kavrel::json {

// An id read from text keeps its text; one read from a free value takes the value's.
template <>
struct Codec<rpc::RequestId> {
    static constexpr bool nullable = false;
    static bool read(Reader& r, rpc::RequestId& out, const char*) {
        r.peek();
        const std::size_t start = r.offset();
        // Read, not skipped: a number beyond the float range fails as in any other value.
        Value value;
        if (!r.read_value(value)) return false;
        out = rpc::RequestId::as_written(r.text().substr(start, r.offset() - start), value);
        return true;
    }
    static bool read(ValueReader&, const Value& v, rpc::RequestId& out, const char*) {
        out = rpc::RequestId(v);
        return true;
    }
    template <class W>
    static void write(W& w, const rpc::RequestId& id) {
        w.raw(id.text());
    }
    static Value to_value(const rpc::RequestId& id) { return id.value(); }
};

}  // namespace kavrel::json
