// The AES kinds: round trips, a fresh nonce each time, the form's length, the password's
// blanks, and every refusal of a form that is not ours or not for this password.
#include <gtest/gtest.h>

#include <string>

#include "features/rpa/nodes_aes.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "util/base64.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class AesNodes : public testing::RpaNodeTest {
 protected:
  AesNodes() : RpaNodeTest("exec-aes", "wf-aes0001") {}
};

TEST_F(AesNodes, RoundTripsWithAFreshNonce) {
  Json first = out("aesEncrypt", {{"password", "secret"}, {"input", "价格 537"}});
  Json second = out("aesEncrypt", {{"password", "  secret "}, {"input", "价格 537"}});
  ASSERT_TRUE(first.is_string() && second.is_string()) << first << second;
  EXPECT_NE(first, second);
  // Nonce first: the first 12 bytes differ, the length is nonce + text + tag.
  std::string bytes = util::base64_decode(first.get<std::string>());
  EXPECT_EQ(bytes.size(), 12u + std::string("价格 537").size() + 16u);
  EXPECT_NE(bytes.substr(0, 12), util::base64_decode(second.get<std::string>()).substr(0, 12));
  EXPECT_EQ(out("aesDecrypt", {{"password", "secret"}, {"input", first}}), "价格 537");
  EXPECT_EQ(out("aesDecrypt", {{"password", "secret"}, {"input", "\n " + second.get<std::string>() + " \n"}}),
            "价格 537");
  EXPECT_EQ(out("aesDecrypt", {{"password", "Secret"}, {"input", first}}),
            "failed: 解密失败，口令或密文不正确");

  Json empty = out("aesEncrypt", {{"password", "p"}, {"input", nullptr}});
  EXPECT_EQ(empty.get<std::string>().size(), 40u);
  EXPECT_EQ(out("aesDecrypt", {{"password", "p"}, {"input", empty}}), "");

  ctx_.variables["n"] = 5;
  ctx_.variables["o"] = Json{{"k", true}};
  EXPECT_EQ(out("aesDecrypt", {{"password", "p"},
                               {"input", out("aesEncrypt", {{"password", "p"}, {"input", "${n}"}})}}),
            "5");
  EXPECT_EQ(out("aesDecrypt", {{"password", "p"},
                               {"input", out("aesEncrypt", {{"password", "p"}, {"input", "${o}"}})}}),
            "{\"k\":true}");
}

TEST_F(AesNodes, RefusesFormsThatAreNotOurs) {
  std::string form = out("aesEncrypt", {{"password", "p"}, {"input", "hello world"}}).get<std::string>();
  std::string bytes = util::base64_decode(form);
  std::string flipped = bytes;
  flipped[14] ^= 1;
  std::string invalid_utf8 = rpa_aes_encrypt("p", "\xff\xfe");
  struct Case {
    Json password;
    std::string input;
    const char* failure;
  };
  const Case cases[] = {
      {"   ", form, "口令不能为空"},
      {"p", form.substr(0, 10) + "\n" + form.substr(10), "密文不是合法的 Base64"},
      {"p", "not base64!", "密文不是合法的 Base64"},
      {"p", util::base64_encode(std::string(12, 'n')), "密文长度不够"},
      {"p", util::base64_encode(std::string(13, 'n')), "解密失败，口令或密文不正确"},
      {"p", util::base64_encode(std::string(27, 'n')), "解密失败，口令或密文不正确"},
      {"p", util::base64_encode(flipped), "解密失败，口令或密文不正确"},
      {"p", util::base64_encode(bytes.substr(0, bytes.size() - 1)), "解密失败，口令或密文不正确"},
      {"p", invalid_utf8, "解密结果不是 UTF-8 文本"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("aesDecrypt", {{"password", c.password}, {"input", c.input}}),
              std::string("failed: ") + c.failure)
        << c.input;
}

}  // namespace
}  // namespace halcyra::rpa
