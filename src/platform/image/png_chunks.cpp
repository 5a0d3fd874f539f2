#include "platform/image/png_chunks.hpp"

#include "util/hash.hpp"

#include <cstdint>

namespace halcyra::platform {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool is_chunk_type(std::string_view type) {
  for (char c : type)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

PngChunkCheck damaged(std::string damage) { return {0, std::move(damage)}; }

}  // namespace

PngChunkCheck check_png_chunks(std::string_view bytes) {
  if (!bytes.starts_with(kSignature)) return damaged("没有 PNG 签名");
  std::size_t at = kSignature.size();
  bool first = true;
  bool image_data = false;
  while (true) {
    if (bytes.size() - at < 8) return damaged("在第 " + std::to_string(bytes.size()) + " 字节处截断，没有 IEND");
    const std::uint32_t length = read_u32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (length > kMaxChunkLength) return damaged("第 " + std::to_string(at) + " 字节处的块长度超出 PNG 的上限");
    if (!is_chunk_type(type)) return damaged("第 " + std::to_string(at) + " 字节处不是 PNG 块");
    if (bytes.size() - at - 8 < std::size_t(length) + 4)
      return damaged("块 " + std::string(type) + " 在第 " + std::to_string(bytes.size()) + " 字节处截断");
    const std::string_view sum = bytes.substr(at + 4, 4 + std::size_t(length));
    if (util::crc32(sum) != read_u32(bytes, at + 8 + length))
      return damaged("块 " + std::string(type) + " 的校验和不符");
    if (first && (type != "IHDR" || length != 13)) return damaged("第一个块不是 IHDR");
    first = false;
    at += 12 + std::size_t(length);
    if (type == "IDAT") image_data = true;
    if (type == "IEND") {
      if (!image_data) return damaged("没有图像数据（IDAT）");
      return {at, {}};
    }
  }
}

}  // namespace halcyra::platform
