#include "features/rpa/nodes_aes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_encode.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext cipher_context(const std::string& key, const unsigned char* nonce, bool encrypt,
                             const char* failure) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) !=
          1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_bytes, nonce, encrypt ? 1 : 0) != 1)
    throw util::Error(std::string(failure) + "cipher could not be set up");
  return ctx;
}

}  // namespace

std::string rpa_aes_encrypt(std::string_view password, std::string_view plaintext) {
  if (plaintext.size() > (std::size_t{1} << 36)) throw util::Error("加密失败");
  std::string key = sha256_digest(password);
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonce)) != 1) throw util::Error("加密失败");
  CipherContext ctx = cipher_context(key, bytes, true, "初始化加密失败：");
  // One update per slice that an int length can carry.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    int piece = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), bytes + kNonce + done, &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + done),
                          piece) != 1)
      throw util::Error("加密失败");
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + done, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                          bytes + kNonce + plaintext.size()) != 1)
    throw util::Error("加密失败");
  return util::base64_encode(out);
}

std::string rpa_aes_decrypt(std::string_view password, std::string_view form) {
  std::string sealed;
  try {
    sealed = util::base64_decode(util::trim_unicode(form));
  } catch (const util::Error&) {
    throw util::Error("密文不是合法的 Base64");
  }
  if (sealed.size() <= kNonce) throw util::Error("密文长度不够");
  constexpr const char* kRefused = "解密失败，口令或密文不正确";
  if (sealed.size() < kNonce + kTag) throw util::Error(kRefused);
  std::string key = sha256_digest(password);
  auto bytes = reinterpret_cast<unsigned char*>(sealed.data());
  CipherContext ctx = cipher_context(key, bytes, false, "初始化解密失败：");
  std::size_t length = sealed.size() - kNonce - kTag;
  std::string plain(length, '\0');
  auto out = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < length) {
    int piece = static_cast<int>(std::min<std::size_t>(length - done, 1 << 30));
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &written, bytes + kNonce + done, piece) != 1)
      throw util::Error(kRefused);
    done += static_cast<std::size_t>(written);
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          bytes + kNonce + length) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + done, &tail) != 1)
    throw util::Error(kRefused);  // nothing decrypted leaves this function unauthenticated
  if (!util::is_valid_utf8(plain)) throw util::Error("解密结果不是 UTF-8 文本");
  return plain;
}

RpaNodeOutput rpa_aes_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::string password = rpa_required_text_param(context, node, "password", "口令");
  std::string input = json_value_to_text(rpa_raw_param(context, node, "input"));
  if (node.kind == "aesEncrypt")
    return rpa_write_output(context, node, rpa_aes_encrypt(password, input));
  return rpa_write_output(context, node, rpa_aes_decrypt(password, input));
}

}  // namespace halcyra::rpa
