#pragma once

// SHA-256 digests, as text.

#include <memory>
#include <string>
#include <string_view>

namespace kavrel::secrets {

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A digest fed piece by piece, for content too large to hold at once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lowercase hexadecimal digits; nothing may be added afterwards.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavrel::secrets
