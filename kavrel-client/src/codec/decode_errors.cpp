#include "codec/decode_errors.h"

#include <string_view>

namespace kavrel::client::codec {

json::ReadError in_desktop_wording(json::ReadError error) {
    // A double is only ever the value found, right after the error's kind.
    for (std::string_view head :
         {"invalid type: floating point `", "invalid value: floating point `"}) {
        std::string& m = error.message;
        if (m.compare(0, head.size(), head) != 0) continue;
        std::size_t end = m.find('`', head.size());
        std::size_t plus = m.find("e+", head.size());
        if (plus != std::string::npos && plus < end) m.erase(plus + 1, 1);
        break;
    }
    return error;
}

}  // namespace kavrel::client::codec
