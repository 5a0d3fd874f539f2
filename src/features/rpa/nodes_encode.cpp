#include "features/rpa/nodes_encode.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/workflow.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::string_view kPasswordLetters =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr std::string_view kPasswordSymbols = "!@#$%^&*-_=+?";
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string digest(const EVP_MD* type, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, type, nullptr) != 1)
    throw util::Error("摘要计算失败");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
  std::string out;
  util::hex_encode_bytes(bytes, out);
  return out;
}

std::string utf8_or_fail(std::string bytes) {
  if (!util::is_valid_utf8(bytes)) throw util::Error("解码结果不是 UTF-8 文本");
  return bytes;
}

void random_fill(unsigned char* out, int count) {
  if (RAND_bytes(out, count) != 1) throw util::Error("无法取得系统随机数");
}

// Uniform in 0..bound-1, by rejection.
std::size_t random_below(std::size_t bound) {
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<std::uint32_t>(bound);
  for (;;) {
    std::uint32_t draw = 0;
    random_fill(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
    if (draw < limit) return draw % bound;
  }
}

std::string uuid_v4() {
  unsigned char bytes[16];
  random_fill(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string digits = hex(std::string_view(reinterpret_cast<const char*>(bytes), 16));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// The first fault of bytes as UTF-8, described as the decoder of the front end's framework
// describes it; empty when the bytes are valid.
std::string utf8_fault(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto continuation = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
  auto invalid = [](std::size_t length, std::size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(index);
  };
  auto incomplete = [](std::size_t index) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(1, i);
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (i + 1 >= bytes.size()) return incomplete(i);
    if (at(i + 1) < low || at(i + 1) > high) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= bytes.size()) return incomplete(i);
      if (!continuation(i + k)) return invalid(k, i);
    }
    i += width;
  }
  return {};
}

std::string url_decode(std::string_view input) {
  std::string bytes = util::percent_decode(input);
  std::string fault = utf8_fault(bytes);
  if (!fault.empty()) throw util::Error("URL 解码失败：" + fault);
  return bytes;
}

std::string base_convert(RpaExecutionContext& context, const RpaNode& node) {
  std::int64_t from = rpa_int_param(context, node, "fromBase", 10);
  std::int64_t to = rpa_int_param(context, node, "toBase", 16);
  if (from < 2 || from > 36 || to < 2 || to > 36) throw util::Error("进制必须在 2 到 36 之间");
  std::string input = rpa_required_text_param(context, node, "input", "数字");
  std::string_view digits(input);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto fail = [&]() { return util::Error("「" + input + "」不是 " + std::to_string(from) + " 进制整数"); };
  if (digits.empty()) throw fail();
  std::uint64_t value = 0;
  auto base = static_cast<std::uint64_t>(from);
  for (char c : digits) {
    std::uint64_t digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A' + 10);
    if (digit >= base) throw fail();
    if (value > (UINT64_MAX - digit) / base) throw fail();
    value = value * base + digit;
  }
  return to_base_digits(value, static_cast<int>(to));
}

std::string sha_hash(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_required_text_param(context, node, "input", "文本");
  std::string format = rpa_text_param(context, node, "outputFormat");
  std::string algorithm = rpa_text_param(context, node, "algorithm");
  const EVP_MD* type = algorithm == "sha224"   ? EVP_sha224()
                       : algorithm == "sha384" ? EVP_sha384()
                       : algorithm == "sha512" ? EVP_sha512()
                                               : EVP_sha256();
  std::string bytes = digest(type, input);
  return format == "base64" ? util::base64_encode(bytes) : hex(bytes);
}

std::string encode(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "uuidGenerate") return uuid_v4();
  if (kind == "randomPassword") {
    std::int64_t length = rpa_int_param(context, node, "length", 16);
    std::string alphabet(kPasswordLetters);
    if (rpa_bool_param(context, node, "symbols", true)) alphabet += kPasswordSymbols;
    length = length < 5 ? 4 : std::min<std::int64_t>(length, 256);
    std::string password;
    for (std::int64_t i = 0; i < length; ++i) password += alphabet[random_below(alphabet.size())];
    return password;
  }
  if (kind == "baseConvert") return base_convert(context, node);
  if (kind == "shaHash") return sha_hash(context, node);
  std::string input = rpa_text_param(context, node, "input");
  if (kind == "md5Hash") return hex(digest(EVP_md5(), input));
  if (kind == "sha256Hash") return hex(sha256_digest(input));
  if (kind == "base64Encode") return util::base64_encode(input);
  if (kind == "base64UrlEncode") {
    std::string encoded = util::base64_encode(rpa_limited_long_text(input));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    std::replace(encoded.begin(), encoded.end(), '+', '-');
    std::replace(encoded.begin(), encoded.end(), '/', '_');
    return encoded;
  }
  if (kind == "base64Decode") return base64_decode_text(input, false);
  if (kind == "base64UrlDecode") return base64_decode_text(input, true);
  if (kind == "urlEncode") return util::percent_encode(input);
  if (kind == "urlDecode") return url_decode(input);
  if (kind == "hexEncode") return hex(input);
  if (kind == "hexDecode") return hex_decode_text(input);
  throw util::Error("不支持的编码节点：" + kind);
}

}  // namespace

std::string sha256_digest(std::string_view bytes) { return digest(EVP_sha256(), bytes); }

std::string to_base_digits(std::uint64_t value, int base) {
  if (value == 0) return "0";
  std::string out;
  auto b = static_cast<std::uint64_t>(base);
  while (value != 0) {
    out += kDigits[value % b];
    value /= b;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string base64_decode_text(std::string_view text, bool url_safe) {
  std::string trimmed(util::trim_unicode(text));
  if (trimmed.size() > 2'000'000 && rpa_char_count(trimmed) > 2'000'000)
    throw util::Error("文本超过 200 万字符");
  std::string bytes;
  try {
    if (url_safe) {
      while (!trimmed.empty() && trimmed.back() == '=') trimmed.pop_back();
      if (trimmed.empty()) throw util::Error("Base64 文本不能为空");
      for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char& c = trimmed[i];
        if (c == '+' || c == '/' || c == '=')
          throw util::Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                            ", offset " + std::to_string(i) + ".");
        if (c == '-') c = '+';
        if (c == '_') c = '/';
      }
      if (trimmed.size() % 4 == 1)
        throw util::Error("Invalid input length: " + std::to_string(trimmed.size()));
      trimmed.append((4 - trimmed.size() % 4) % 4, '=');
    }
    bytes = util::base64_decode(trimmed);
  } catch (const util::Error& error) {
    if (std::string_view(error.what()) == "Base64 文本不能为空") throw;
    throw util::Error(std::string("Base64 解码失败：") + error.what());
  }
  return utf8_or_fail(std::move(bytes));
}

std::string hex_decode_text(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw util::Error("十六进制文本不能为空");
  if (trimmed.size() > 2'000'000 && rpa_char_count(trimmed) > 2'000'000)
    throw util::Error("十六进制文本超过 200 万字符");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool ok = trimmed.size() % 2 == 0 &&
            std::all_of(trimmed.begin(), trimmed.end(), [&](char c) { return value(c) >= 0; });
  if (!ok) throw util::Error("十六进制文本需要是偶数长度的十六进制字符");
  std::string bytes;
  bytes.reserve(trimmed.size() / 2);
  for (std::size_t i = 0; i < trimmed.size(); i += 2)
    bytes += static_cast<char>(value(trimmed[i]) * 16 + value(trimmed[i + 1]));
  return utf8_or_fail(std::move(bytes));
}

RpaNodeOutput rpa_encode_nodes(RpaExecutionContext& context, const RpaNode& node) {
  return rpa_write_output(context, node, encode(context, node));
}

}  // namespace halcyra::rpa
