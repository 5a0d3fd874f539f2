#include "platform/image/jpeg_size.hpp"

#include <algorithm>

namespace halcyra::platform {

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_picture_size(std::string_view jpeg) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<std::uint32_t>(byte(i) << 8 | byte(i + 1)); };
  if (jpeg.size() < 10) return std::nullopt;
  std::size_t i = 0;
  while (i + 9 < jpeg.size()) {
    if (byte(i) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t m = byte(i + 1);
    if (m == 0xC0 || m == 0xC2) return std::make_pair(u16(i + 7), u16(i + 5));
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      i += 2;
      continue;
    }
    if (i + 3 >= jpeg.size()) break;
    i += std::max<std::uint32_t>(u16(i + 2), 2) + 2;
  }
  return std::nullopt;
}

}  // namespace halcyra::platform
