#include "platform/system/secrets.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/error_texts.hpp"
#include "util/files.hpp"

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

namespace {

// The key file's bytes: none when there is no such file.
std::optional<std::string> read_key_file(const std::filesystem::path& key_file,
                                         const SecretKeyTexts& texts) {
  const int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SecretError(texts.read_failed + util::os_error_text(errno));
  }
  std::string bytes;
  try {
    bytes = read_all(fd, texts.read_failed);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return bytes;
}

// Owns a descriptor until the scope ends.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes a fresh key through a replacement that only creates, so a reader never sees a key half
// written and two first uses cannot leave two keys: the loser of the race finds the name taken
// (false) and reads the winner's key. What the atomic writer leaves of a process killed midway
// is its own to clear (nothing, or a marked temporary the start-up sweep removes).
bool publish_new_key(const std::filesystem::path& key_file, const SecretKey& key,
                     const SecretKeyTexts& texts) {
  try {
    util::AtomicReplacement file(key_file, {.owner_only = true, .create_only = true});
    file.commit(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return true;
  } catch (const util::FileError& e) {
    if (e.error_number() == EEXIST) return false;
    throw SecretError(texts.write_failed + util::os_error_text(e.error_number()));
  }
}

// Holds an exclusive lock on the key's folder while an empty key file is replaced, so two
// processes that both found it empty cannot each put their own key in its place.
struct FolderLock {
  Descriptor dir;
  explicit FolderLock(const std::filesystem::path& folder) {
    dir.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
      while (::flock(dir.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
};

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
  const auto take = [&key, &texts](const std::string& bytes) {
    if (bytes.size() != key.size()) throw SecretError(texts.damaged);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  };
  std::optional<std::string> found = read_key_file(key_file, texts);
  if (found && !found->empty()) {
    narrow_to_owner(key_file, false);
    return take(*found);
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw SecretError("random source failed");
  if (!found) {
    if (publish_new_key(key_file, key, texts)) return key;
    found = read_key_file(key_file, texts);  // another process or thread was first
    if (found && !found->empty()) return take(*found);
  }
  // An empty key file (left by a first save that an earlier version began and did not end)
  // holds no key, so nothing can have been sealed by it: it is replaced, under the lock.
  FolderLock lock(key_file.parent_path());
  found = read_key_file(key_file, texts);
  if (found && !found->empty()) return take(*found);
  if (found && ::unlink(key_file.c_str()) != 0 && errno != ENOENT)
    throw SecretError(texts.write_failed + util::os_error_text(errno));
  if (publish_new_key(key_file, key, texts)) return key;
  found = read_key_file(key_file, texts);
  if (!found) throw SecretError(texts.read_failed + util::os_error_text(ENOENT));
  return take(*found);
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
