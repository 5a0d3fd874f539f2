#include "util/base64.hpp"

#include "util/error.hpp"

#include <array>

namespace halcyra::util {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = decode_table();

std::string symbol_text(unsigned char byte, std::size_t offset) {
  return std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::size_t pad_start = text.find('=');
  std::size_t symbols = pad_start == std::string_view::npos ? text.size() : pad_start;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (kDecode[byte] < 0) {
      throw Error("Invalid symbol " + symbol_text(byte, i));
    }
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      throw Error("Invalid symbol " + symbol_text('=', symbols));
    }
  }
  if (symbols % 4 == 1) {
    throw Error("Invalid input length: " + std::to_string(symbols));
  }
  std::size_t padding = text.size() - symbols;
  if (padding != (4 - symbols % 4) % 4) {
    throw Error("Invalid padding");
  }
  if (symbols % 4 != 0) {
    auto last = static_cast<unsigned char>(text[symbols - 1]);
    int mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kDecode[last] & mask) {
      throw Error("Invalid last symbol " + symbol_text(last, symbols - 1));
    }
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) | static_cast<unsigned>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace halcyra::util
