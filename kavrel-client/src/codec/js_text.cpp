/*
 * Writes the attach answer and the session snapshot as one compact JSON object, directly into a
 * single string.
 */
#include "codec/js_text.h"

#include "json/writer.h"

namespace kavrel::client::codec {

std::string attach_result_text(const wire::AttachResponse& attach,
                               const std::optional<wire::SessionStateSnapshot>& snapshot) {
    std::string out;
    out.reserve(128);
    {
        json::CompactWriter w(out);
        w.begin_object();
        bool first = true;
        // The template argument is the key's length without the terminator, 6 here and 8 for
        // "snapshot"; change both together.
        w.plain_key<6>(first, "attach");
        json::Codec<wire::AttachResponse>::write(w, attach);
        w.plain_key<8>(first, "snapshot");
        json::Codec<std::optional<wire::SessionStateSnapshot>>::write(w, snapshot);
        w.end_object(first);
    }
    return out;
}

}  // namespace kavrel::client::codec
