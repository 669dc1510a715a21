#include "rpc/request_id.h"

#include "json/writer.h"
#include "text/utf8.h"

namespace kavrel::rpc {

namespace {

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Most ids are a number or a short ASCII text: nothing to drop, nothing to check.
bool plain(std::string_view written) {
    for (char c : written) {
        if (is_json_space(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Drops the white space outside texts; inside one, an escape's second byte is never its end.
void append_compact(std::string& out, std::string_view written) {
    out.reserve(written.size());
    bool in_text = false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        if (in_text) {
            if (c == '\\' && i + 1 < written.size()) {
                out += c;
                out += written[++i];
                continue;
            }
            if (c == '"') in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (is_json_space(c)) {
            continue;
        }
        out += c;
    }
}

}  // namespace

RequestId::RequestId(const json::Value& id) {
    json::write_compact(text_, id);
}

RequestId::RequestId(std::int64_t number) {
    json::write_i64(text_, number);
}

RequestId RequestId::as_written(std::string_view written, const json::Value& value) {
    RequestId id;
    if (plain(written)) {
        id.text_.assign(written);
    } else if (text::utf8::is_valid(written)) {
        append_compact(id.text_, written);
    } else {
        json::write_compact(id.text_, value);
    }
    return id;
}

json::Value RequestId::value() const {
    Result<json::Value, json::ReadError> parsed = json::parse(text());
    return parsed ? std::move(parsed).value() : json::Value();
}

}  // namespace kavrel::rpc
