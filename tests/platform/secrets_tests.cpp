// The file secret store: key file, sealing, and the protected text form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/secrets.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::platform {
namespace {

using testing::TempDir;

TEST(SecretStore, KeyFileIsCreatedOnceOwnerOnly) {
  TempDir dir;
  auto file = dir.path() / "sub" / "k.key";
  SecretKey first = load_or_create_secret_key(file);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(load_or_create_secret_key(file), first);
  std::ofstream(file, std::ios::trunc) << "short";
  EXPECT_THROW(load_or_create_secret_key(file), SecretError);
}

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFFFFF;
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
