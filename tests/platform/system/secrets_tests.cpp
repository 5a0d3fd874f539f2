// The file secret store: key file, sealing, and the protected text form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/system/secrets.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::platform {
namespace {

using testing::TempDir;

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFFFFF;
}


// A key file left empty (a first save an earlier version began and never ended) holds no key,
// so nothing was sealed by it: it is replaced. Any other size is damage, left as it is.
TEST(SecretStore, AnEmptyKeyFileIsReplacedAndAShortOneRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool replaced;
  };
  const Case cases[] = {{"empty", "", true}, {"one byte", "k", false}, {"31 bytes", std::string(31, 'k'), false},
                        {"33 bytes", std::string(33, 'k'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.path() / "k.key";
    std::ofstream(file, std::ios::binary) << c.bytes;
    if (!c.replaced) {
      EXPECT_THROW(load_or_create_secret_key(file), SecretError);
      EXPECT_EQ(std::filesystem::file_size(file), c.bytes.size());
      continue;
    }
    const SecretKey made = load_or_create_secret_key(file);
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(load_or_create_secret_key(file), made);
    SecretStore store(file);
    EXPECT_EQ(open_secret(made, util::base64_decode(store.protect("x").substr(SecretStore::kPrefix.size()))), "x");
  }
}

// First uses at the same moment, in threads and in processes, on a fresh folder and on one
// holding an empty key file: every one of them gets the same key, the one the file holds, and
// nothing else is left in the folder.
// Each through the file systems' ways of writing a new file: an unnamed one, a named temporary
// where unnamed files are refused, and one with neither unnamed files nor marks.
struct KeyWriting {
  const char* what;
  util::detail::RefusedByFileSystem refused;
};
const KeyWriting kKeyWritings[] = {
    {"unnamed files", {}},
    {"no unnamed files", {.unnamed_files = true}},
    {"neither unnamed files nor marks", {.unnamed_files = true, .extended_attributes = true}},
};

// Makes the key writes of this process and its children act as the given file system's.
struct Simulated {
  explicit Simulated(const KeyWriting& writing) {
    util::detail::simulate_refusals_for_tests(writing.refused);
  }
  ~Simulated() { util::detail::simulate_refusals_for_tests({}); }
};

TEST(SecretStore, KeyFileIsCreatedOnceOwnerOnly) {
  for (const KeyWriting& writing : kKeyWritings) {
    SCOPED_TRACE(writing.what);
    Simulated simulated(writing);
    TempDir dir;
    auto file = dir.path() / "sub" / "k.key";
    SecretKey first = load_or_create_secret_key(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    // Nothing beside it: no temporary, and the key file carries no mark of one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    EXPECT_LT(::getxattr(file.c_str(), util::kReplacementMark, nullptr, 0), 0);
    EXPECT_EQ(load_or_create_secret_key(file), first);
    std::ofstream(file, std::ios::trunc) << "short";
    EXPECT_THROW(load_or_create_secret_key(file), SecretError);
    // A key file that is a link, even one that leads nowhere, is never written through.
    const auto linked = dir.path() / "linked.key";
    std::filesystem::create_symlink(dir.path() / "nowhere", linked);
    EXPECT_THROW(load_or_create_secret_key(linked), SecretError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  }
}

TEST(SecretStore, ConcurrentFirstUsesAgreeOnOneKey) {
  for (const KeyWriting& writing : kKeyWritings) {
    for (const bool empty_file : {false, true}) {
      SCOPED_TRACE(writing.what);
      SCOPED_TRACE(empty_file ? "over an empty key file" : "no key file");
      Simulated simulated(writing);
      {
        TempDir dir;
        const auto file = dir.path() / "keys" / "k.key";
        if (empty_file) {
          std::filesystem::create_directories(file.parent_path());
          std::ofstream(file) << "";
        }
        std::vector<SecretKey> keys(20);
        std::vector<std::thread> threads;
        for (auto& key : keys) threads.emplace_back([&key, &file] { key = load_or_create_secret_key(file); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::set<SecretKey>(keys.begin(), keys.end()).size(), 1u);
        EXPECT_EQ(load_or_create_secret_key(file), keys[0]);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
      }
      TempDir dir;
      const auto file = dir.path() / "keys" / "k.key";
      if (empty_file) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "";
      }
      int gate[2], answers[2];
      ASSERT_EQ(::pipe(gate), 0);
      ASSERT_EQ(::pipe(answers), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < 20; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(gate[1]);
          char byte;
          (void)::read(gate[0], &byte, 1);  // every child starts when the gate closes
          SecretKey key{};
          try {
            key = load_or_create_secret_key(file);
          } catch (...) {
            ::_exit(1);
          }
          ::_exit(::write(answers[1], key.data(), key.size()) == 32 ? 0 : 1);  // one atomic write
        }
        children.push_back(pid);
      }
      ::close(gate[0]);
      ::close(gate[1]);
      ::close(answers[1]);
      std::set<SecretKey> seen;
      for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      SecretKey key{};
      int answered = 0;
      while (::read(answers[0], key.data(), key.size()) == 32) {
        seen.insert(key);
        ++answered;
      }
      ::close(answers[0]);
      EXPECT_EQ(answered, 20);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(load_or_create_secret_key(file), *seen.begin());
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    }
  }
}

// A key file or its folder found readable by others (written by an older version, or by hand)
// is narrowed to the owner when the key is loaded, through the bare loader and through a
// store; the key itself is read as it was, and nothing owner-only is touched.
TEST(SecretStore, KeyFilesAndFoldersFoundWiderAreNarrowed) {
  struct Case {
    const char* what;
    mode_t file, folder;
    std::uint32_t file_after, folder_after;
    bool through_store;
  };
  const Case cases[] = {
      {"0644 in 0755", 0644, 0755, 0600, 0700, false},
      {"0644 in 0755, a store", 0644, 0755, 0600, 0700, true},
      {"0660 in 0770", 0660, 0770, 0600, 0700, false},
      {"0400 in 0711", 0400, 0711, 0400, 0700, false},
      {"already owner-only", 0600, 0700, 0600, 0700, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto folder = dir.path() / "database";
    const auto file = folder / "k.key";
    const SecretKey made = load_or_create_secret_key(file);
    ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    if (c.through_store) {
      SecretStore store(file);
      EXPECT_EQ(store.unprotect(store.protect("x")), "x") << c.what;
      EXPECT_EQ(open_secret(made, util::base64_decode(store.protect("y").substr(SecretStore::kPrefix.size()))), "y")
          << c.what;
    } else {
      EXPECT_EQ(load_or_create_secret_key(file), made) << c.what;
    }
    EXPECT_EQ(mode_of(file), c.file_after) << c.what;
    EXPECT_EQ(mode_of(folder), c.folder_after) << c.what;
  }
}

TEST(SecretStore, ANewKeyFolderIsOwnerOnly) {
  TempDir dir;
  const auto file = dir.path() / "fresh" / "k.key";
  load_or_create_secret_key(file);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

TEST(SecretStore, ProtectedTextsRoundTripAndRefuseTampering) {
  TempDir dir;
  SecretStore store(dir.path() / "k.key");
  std::string protected_text = store.protect("pässword\0x");
  EXPECT_TRUE(SecretStore::is_protected(protected_text));
  EXPECT_NE(store.protect("pässword"), store.protect("pässword"));  // a fresh nonce each time
  EXPECT_EQ(store.unprotect(store.protect("pässword")), "pässword");
  EXPECT_EQ(store.unprotect(store.protect("")), "");
  EXPECT_EQ(store.unprotect("plain text"), "plain text");

  std::string altered = store.protect("secret");
  altered[12] = altered[12] == 'A' ? 'B' : 'A';
  EXPECT_THROW(store.unprotect(altered), SecretError);
  EXPECT_THROW(store.unprotect("enc:v1:@@@@"), SecretError);
  SecretStore other(dir.path() / "other.key");
  EXPECT_THROW(other.unprotect(store.protect("secret")), SecretError);
}

TEST(Base64, StandardAlphabetWithPadding) {
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("\xff\xfe\0", 3)}) {
    auto encoded = util::base64_encode(bytes);
    EXPECT_EQ(util::base64_decode(encoded), bytes);
  }
  EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(util::base64_encode(std::string(4096, 'x')).size(), 5464u);
  EXPECT_THROW(util::base64_decode("abc"), util::Error);
}

}  // namespace
}  // namespace halcyra::platform
