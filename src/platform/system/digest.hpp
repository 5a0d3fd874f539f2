// Digests written as lowercase hexadecimal digits: SHA-256 (prompt-cache keys, the rendezvous
// secrets' digests, downloads' checksums) and MD5 (content hashes that stored files and
// diagrams use as ids, the automation's file digests), of a whole buffer or of bytes that
// arrive piece by piece (SHA-1 too, which package repositories still name). All throw util::Error
// when the digest cannot be made (OpenSSL is loaded on first use).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halcyra::platform {

// 64 digits.
std::string sha256_hex(std::string_view bytes);
// 32 digits.
std::string md5_hex(std::string_view bytes);

enum class DigestKind { sha256, sha1, md5 };

// "SHA-256", "SHA-1", "MD5".
const char* digest_name(DigestKind kind);

// A digest over bytes given piece by piece (a download as it arrives, a file read in blocks).
class StreamingDigest {
 public:
  explicit StreamingDigest(DigestKind kind);
  ~StreamingDigest();
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the object takes no more bytes afterwards.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  DigestKind kind_;
};

}  // namespace halcyra::platform
