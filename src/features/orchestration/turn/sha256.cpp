#include "features/orchestration/turn/sha256.hpp"

#include <openssl/sha.h>

#include "util/text.hpp"

namespace halcyra::orchestration {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), out);
  return out;
}

}  // namespace halcyra::orchestration
