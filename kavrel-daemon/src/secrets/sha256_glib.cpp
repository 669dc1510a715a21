// GLib is there anyway for the Secret Service; its checksum is the digest we need.

#include <glib.h>

#include "secrets/sha256.h"

namespace kavrel::secrets {

std::string sha256_hex(std::string_view bytes) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return hex;
}

}  // namespace kavrel::secrets
