#include "platform/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::platform {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* type, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (type == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), digest, &length, type, nullptr) != 1)
    throw util::Error(std::string(name) + " digest failed");
  std::string out;
  out.reserve(2 * length);
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), length), out);
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return digest_hex(bytes, EVP_sha256(), "SHA-256");
}

std::string md5_hex(std::string_view bytes) {
  return digest_hex(bytes, EVP_md5(), "MD5");
}

}  // namespace halcyra::platform
