/*
 * Hashes secrets with SHA-256 through OpenSSL into hex text for storage. It compares secrets with
 * CRYPTO_memcmp, so for texts of equal length the time does not depend on where they differ.
 */
#include "token_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/hex_text.h"

namespace yelt::login_service {

std::string token_digest(std::string_view token) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_encode(std::span<const uint8_t>(digest.data(), length));
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace yelt::login_service
