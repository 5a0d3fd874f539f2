// The SHA-1 of bytes as lower-case hex, as the SDK repository's manifests give it.
#pragma once

#include <string>

#include <openssl/sha.h>

#include "util/text.hpp"

namespace halcyra::android_sdk::testing_support {

inline std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), out);
  return out;
}

}  // namespace halcyra::android_sdk::testing_support
