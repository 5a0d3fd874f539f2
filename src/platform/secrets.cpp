#include "platform/secrets.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/error_texts.hpp"

namespace halcyra::platform {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw SecretError("cipher set-up failed");
  return context;
}

std::string read_all(int fd, const std::string& read_failed) {
  std::string bytes;
  char buffer[256];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SecretError(read_failed + util::os_error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Strips the group and other bits of a key file or its folder found wider than owner-only (a
// file an older version wrote 0644, a folder made with the umask's 0755); never widens, never
// fails: the key is still read, and a folder the user owns nothing of stays as it was.
void narrow_to_owner(const std::filesystem::path& path, bool folder) {
  const int fd = ::open(path.c_str(),
                        (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) &&
      (info.st_mode & 077) != 0)
    (void)::fchmod(fd, info.st_mode & 07700);
  ::close(fd);
}

}  // namespace

// A key file or folder found readable by others is narrowed to the owner (0600, 0700) before the
// key is read, for every store; its bytes are never rewritten.
SecretKey load_or_create_secret_key(const std::filesystem::path& key_file,
                                    const SecretKeyTexts& texts) {
  SecretKey key{};
  std::error_code ec;
  std::filesystem::create_directories(key_file.parent_path(), ec);
  // The folder and the key are owner-only whether they were made here or found wider.
  if (!key_file.parent_path().empty()) narrow_to_owner(key_file.parent_path(), true);
  // Created exclusively and owner-only, so two first uses cannot write two keys and no other
  // user can read it.
  int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      ::close(fd);
      ::unlink(key_file.c_str());
      throw SecretError("random source failed");
    }
    const auto* data = reinterpret_cast<const char*>(key.data());
    std::size_t written = 0;
    while (written < key.size()) {
      ssize_t n = ::write(fd, data + written, key.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        ::close(fd);
        ::unlink(key_file.c_str());
        throw SecretError(texts.write_failed + util::os_error_text(error));
      }
      written += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return key;
  }
  if (errno != EEXIST) throw SecretError(texts.write_failed + util::os_error_text(errno));
  narrow_to_owner(key_file, false);
  fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SecretError(texts.read_failed + util::os_error_text(errno));
  std::string bytes;
  try {
    bytes = read_all(fd, texts.read_failed);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (bytes.size() != key.size()) throw SecretError(texts.damaged);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string seal_secret(const SecretKey& key, std::string_view plain) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceSize) != 1) throw SecretError("random source failed");
  CipherContext context = new_context();
  int length = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes + kNonceSize + plain.size()) != 1)
    throw SecretError("encryption failed");
  return out;
}

std::optional<std::string> open_secret(const SecretKey& key, std::string_view sealed) {
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  std::vector<unsigned char> tag(bytes + kNonceSize + text_size, bytes + sealed.size());
  CipherContext context = new_context();
  int length = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes + kNonceSize, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &length) != 1)
    return std::nullopt;
  return plain;
}

const SecretKey& SecretStore::key() {
  if (!key_) key_ = load_or_create_secret_key(key_file_);
  return *key_;
}

std::string SecretStore::protect(std::string_view plain) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(kPrefix) + util::base64_encode(seal_secret(key(), plain));
}

std::string SecretStore::unprotect(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string sealed;
  try {
    sealed = util::base64_decode(stored.substr(kPrefix.size()));
  } catch (const util::Error&) {
    throw SecretError("无法解密已保存的密码");
  }
  auto plain = open_secret(key(), sealed);
  if (!plain) throw SecretError("无法解密已保存的密码");
  return *plain;
}

}  // namespace halcyra::platform
