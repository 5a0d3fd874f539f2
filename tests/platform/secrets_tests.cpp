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
