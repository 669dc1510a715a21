/*
 * Builds the frames whose types are fixed, from the same pieces as the header's templates; both
 * error writers go through one ReplyFrame, so appended and standalone texts are the same.
 */
#include "rpc/frame.h"

namespace kavrel::rpc {

void append_notification_head(std::string& out, std::string_view method) {
    json::CompactWriter w(out);
    w.raw(detail::kNotificationHead);
    w.string(method);
    w.raw(detail::kParamsKey);
}

void write_error(std::string& out, FrameId id, const RpcError& error) {
    json::write_text(out, detail::ReplyFrame<RpcError>{id, detail::kErrorKey, error});
}

std::string error_text(FrameId id, const RpcError& error) {
    return json::to_text(detail::ReplyFrame<RpcError>{id, detail::kErrorKey, error});
}

}  // namespace kavrel::rpc
