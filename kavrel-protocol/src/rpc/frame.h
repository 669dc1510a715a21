#pragma once

// The writer of every JSON-RPC 2.0 message this side sends: notifications, requests and the
// replies, each written in one pass. Params and results are written straight from a record's
// descriptor (no free value in between), from a free value, or copied from text written ahead:
//
//   rpc::write_notification(out, wire::method::sessions_changed, change);   // a record
//   std::string reply = rpc::result_text(request.id, status);
//   std::string failed = rpc::error_text(request.id, rpc::method_not_found(method));
//   std::string call = rpc::request_text(7, "session/prompt", params);      // a free value
//   rpc::write_notification(out, "action", rpc::JsonText{envelope_text});    // text
//
// A caller that keeps a notification's text finds its params where write_notification says, or
// at notification_params_offset(method) for a method of the protocols' own; one that writes the
// params itself (a stream's head computed once) puts them between append_notification_head and
// frame_end. The members come in the order of the message records (rpc/rpc.h), whose own
// serialize_text writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.h"
#include "rpc/request_id.h"
#include "rpc/rpc.h"

namespace kavrel::rpc {

// Params or a result already in JSON text, copied as they stand.
struct JsonText {
    std::string_view text;
};

// The id a message carries: a request's as the request wrote it, or the number of one of this
// side's own calls.
class FrameId {
  public:
    // Implicit, so that either kind of id is passed as it is.
    FrameId(const RequestId& id) noexcept : written_(id.text()) {}  // NOLINT
    FrameId(std::int64_t number) noexcept : number_(number) {}      // NOLINT

    template <class W>
    void write(W& w) const {
        if (written_.empty()) {
            w.i64(number_);
        } else {
            w.raw(written_);
        }
    }

  private:
    std::string_view written_;  // never empty for a RequestId: null is "null"
    std::int64_t number_ = 0;
};

namespace detail {

inline constexpr std::string_view kNotificationHead = R"({"jsonrpc":"2.0","method":)";
inline constexpr std::string_view kIdHead = R"({"jsonrpc":"2.0","id":)";
inline constexpr std::string_view kMethodKey = R"(,"method":)";
inline constexpr std::string_view kParamsKey = R"(,"params":)";
inline constexpr std::string_view kResultKey = R"(,"result":)";
inline constexpr std::string_view kErrorKey = R"(,"error":)";

template <class P>
struct NotificationFrame {
    std::string_view method;
    const P& params;
};

// A reply: `key` is kResultKey or kErrorKey, `body` the result or the error.
template <class B>
struct ReplyFrame {
    FrameId id;
    std::string_view key;
    const B& body;
};

template <class P>
struct RequestFrame {
    FrameId id;
    std::string_view method;
    const P& params;
};

}  // namespace detail

// What closes every message, after its params, result or error.
inline constexpr std::string_view frame_end = "}";

// Where the params begin in the notification of `method`, a name that needs no escaping (the
// protocols' own method names, known when the program is compiled).
consteval std::size_t notification_params_offset(std::string_view method) {
    if (!json::detail::plain_key(method)) throw "a method name that needs escaping";
    return detail::kNotificationHead.size() + method.size() + 2 + detail::kParamsKey.size();
}

// Appends a notification's text up to its params: {"jsonrpc":"2.0","method":M,"params":
void append_notification_head(std::string& out, std::string_view method);

// Appends {"jsonrpc":"2.0","method":M,"params":P}; where P begins in `out`.
template <class P>
std::size_t write_notification(std::string& out, std::string_view method, const P& params) {
    append_notification_head(out, method);
    const std::size_t params_at = out.size();
    json::CompactWriter w(out);
    json::Codec<P>::write(w, params);
    w.raw(frame_end);
    return params_at;
}

// The same as a text of its own, allocated once at its size.
template <class P>
std::string notification_text(std::string_view method, const P& params) {
    return json::to_text(detail::NotificationFrame<P>{method, params});
}

// Appends {"jsonrpc":"2.0","id":I,"result":R}.
template <class R>
void write_result(std::string& out, FrameId id, const R& result) {
    json::write_text(out, detail::ReplyFrame<R>{id, detail::kResultKey, result});
}

template <class R>
std::string result_text(FrameId id, const R& result) {
    return json::to_text(detail::ReplyFrame<R>{id, detail::kResultKey, result});
}

// Appends {"jsonrpc":"2.0","id":I,"error":E}.
void write_error(std::string& out, FrameId id, const RpcError& error);
std::string error_text(FrameId id, const RpcError& error);

// Appends {"jsonrpc":"2.0","id":I,"method":M,"params":P}.
template <class P>
void write_request(std::string& out, FrameId id, std::string_view method, const P& params) {
    json::write_text(out, detail::RequestFrame<P>{id, method, params});
}

template <class P>
std::string request_text(FrameId id, std::string_view method, const P& params) {
    return json::to_text(detail::RequestFrame<P>{id, method, params});
}

}  // namespace kavrel::rpc

namespace kavrel::json {

template <>
struct Codec<rpc::JsonText> {
    template <class W>
    static void write(W& w, const rpc::JsonText& json) {
        w.raw(json.text);
    }
};

template <class P>
struct Codec<rpc::detail::NotificationFrame<P>> {
    template <class W>
    static void write(W& w, const rpc::detail::NotificationFrame<P>& frame) {
        w.raw(rpc::detail::kNotificationHead);
        w.string(frame.method);
        w.raw(rpc::detail::kParamsKey);
        Codec<P>::write(w, frame.params);
        w.raw(rpc::frame_end);
    }
};

template <class B>
struct Codec<rpc::detail::ReplyFrame<B>> {
    template <class W>
    static void write(W& w, const rpc::detail::ReplyFrame<B>& frame) {
        w.raw(rpc::detail::kIdHead);
        frame.id.write(w);
        w.raw(frame.key);
        Codec<B>::write(w, frame.body);
        w.raw(rpc::frame_end);
    }
};

template <class P>
struct Codec<rpc::detail::RequestFrame<P>> {
    template <class W>
    static void write(W& w, const rpc::detail::RequestFrame<P>& frame) {
        w.raw(rpc::detail::kIdHead);
        frame.id.write(w);
        w.raw(rpc::detail::kMethodKey);
        w.string(frame.method);
        w.raw(rpc::detail::kParamsKey);
        Codec<P>::write(w, frame.params);
        w.raw(rpc::frame_end);
    }
};

}  // namespace kavrel::json
