#include "features/orchestration/turn/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/error.hpp"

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

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw util::Error("MD5 digest failed");
  std::string out;
  out.reserve(2 * length);
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), length), out);
  return out;
}

}  // namespace halcyra::orchestration
