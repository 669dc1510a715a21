// GLib is there anyway for the Secret Service; its checksum is the digest we need.

#include <glib.h>

#include "secrets/sha256.h"

namespace kavrel::secrets {

struct Sha256::State {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    ~State() { g_checksum_free(checksum); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    g_checksum_update(state_->checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
}

std::string Sha256::hex_digest() {
    return g_checksum_get_string(state_->checksum);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

}  // namespace kavrel::secrets
