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
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = unsigned{in[i]} << 16;
    if (rest == 2) v |= unsigned{in[i + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

namespace {

// The first symbol from `from` on that is not of the alphabet, as the error names it.
[[noreturn]] void throw_invalid_symbol(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (kDecode[byte] < 0) throw Error("Invalid symbol " + symbol_text(byte, i));
  }
  throw Error("Invalid symbol");
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::size_t pad_start = text.find('=');
  std::size_t symbols = pad_start == std::string_view::npos ? text.size() : pad_start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Whole groups of four symbols first, each symbol checked as it is decoded.
  std::string out(symbols / 4 * 3 + (symbols % 4 > 1 ? symbols % 4 - 1 : 0), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4, o += 3) {
    int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) throw_invalid_symbol(text, i);
    unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  for (std::size_t k = i; k < symbols; ++k)
    if (kDecode[in[k]] < 0) throw_invalid_symbol(text, k);
  for (std::size_t k = symbols; k < text.size(); ++k) {
    if (text[k] != '=') {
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
    // The last two or three symbols: one or two bytes.
    unsigned v = (unsigned(kDecode[in[i]]) << 18) | (unsigned(kDecode[in[i + 1]]) << 12);
    if (symbols % 4 == 3) v |= unsigned(kDecode[in[i + 2]]) << 6;
    o[0] = static_cast<char>(v >> 16);
    if (symbols % 4 == 3) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace halcyra::util
