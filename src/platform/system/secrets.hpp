// Secrets at rest: AES-256-GCM under a random 32-byte key kept in an owner-only key file,
// the Linux stand-in for the user-bound protection of the desktop platform.
//
// A protected text is "enc:v1:" followed by the standard Base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes). Texts without that prefix are plain values written before
// protection existed and are read as they are.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halcyra::platform {

class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SecretKey = std::array<std::uint8_t, 32>;

// The failure texts of one key file; each store names its own file in them.
struct SecretKeyTexts {
  std::string read_failed = "读取密钥文件失败: ";   // followed by the system's text
  std::string write_failed = "保存密钥文件失败: ";  // followed by the system's text
  std::string damaged = "密钥文件已损坏";
};

// Reads the key file, or creates it (mode 0600, 32 bytes from the system's random source)
// when it does not exist. Throws SecretError when it cannot be read or written, or does not
// hold exactly 32 bytes.
SecretKey load_or_create_secret_key(const std::filesystem::path& key_file,
                                    const SecretKeyTexts& texts = {});

// nonce | ciphertext | tag. Throws SecretError.
std::string seal_secret(const SecretKey& key, std::string_view plain);
// The plain bytes, or none when the sealed bytes fail authentication or are too short.
std::optional<std::string> open_secret(const SecretKey& key, std::string_view sealed);


// A store over one key file: the key is loaded on first use and kept.
class SecretStore {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";

  explicit SecretStore(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  static bool is_protected(std::string_view stored) {
    return stored.substr(0, kPrefix.size()) == kPrefix;
  }
  // Throws SecretError when the key cannot be loaded.
  std::string protect(std::string_view plain);
  // A plain (unprefixed) value comes back unchanged. Throws SecretError when a protected
  // value cannot be decrypted (another key, altered text).
  std::string unprotect(std::string_view stored);

 private:
  const SecretKey& key();

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<SecretKey> key_;
};

}  // namespace halcyra::platform
