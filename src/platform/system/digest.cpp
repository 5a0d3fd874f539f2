#include "platform/system/digest.hpp"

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

const char* digest_name(DigestKind kind) {
  switch (kind) {
    case DigestKind::sha1:
      return "SHA-1";
    case DigestKind::md5:
      return "MD5";
    case DigestKind::sha256:
      break;
  }
  return "SHA-256";
}

namespace {

const EVP_MD* digest_type(DigestKind kind) {
  switch (kind) {
    case DigestKind::sha1:
      return EVP_sha1();
    case DigestKind::md5:
      return EVP_md5();
    case DigestKind::sha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

struct StreamingDigest::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

StreamingDigest::StreamingDigest(DigestKind kind)
    : context_(std::make_unique<Context>()), kind_(kind) {
  const EVP_MD* type = digest_type(kind);
  if (!context_->ctx || !type || EVP_DigestInit_ex(context_->ctx, type, nullptr) != 1)
    throw util::Error(std::string(digest_name(kind)) + " digest failed");
}

StreamingDigest::~StreamingDigest() = default;

void StreamingDigest::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    throw util::Error(std::string(digest_name(kind_)) + " digest failed");
}

std::string StreamingDigest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1)
    throw util::Error(std::string(digest_name(kind_)) + " digest failed");
  std::string out;
  out.reserve(2 * length);
  util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), length), out);
  return out;
}

}  // namespace halcyra::platform
