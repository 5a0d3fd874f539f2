#include "features/remote_desktop/protocol/identity.hpp"

#include <cstdint>

#include "util/ids.hpp"

namespace halcyra::remote_desktop {
namespace {

using util::random_u32;

// Uniform in [0, bound) by rejecting the values past the last whole multiple of bound.
std::uint32_t uniform_below(std::uint32_t bound) {
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  while (true) {
    std::uint32_t v = random_u32();
    if (v < limit) return v % bound;
  }
}

}  // namespace

std::string rd_generate_device_id() {
  std::string id;
  id.reserve(9);
  id += static_cast<char>('1' + uniform_below(9));
  for (int i = 0; i < 8; ++i) id += static_cast<char>('0' + uniform_below(10));
  return id;
}

std::string random_device_code(std::size_t count) {
  std::string code;
  code.reserve(count);
  for (std::size_t i = 0; i < count; ++i) code += kAccessCodeAlphabet[uniform_below(32)];
  return code;
}

}  // namespace halcyra::remote_desktop
