#include "json/member_hash.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace halcyra::json {

namespace {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Fills buffer from the system's random source; false when there is none to read.
bool system_random(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (filled < size) {
    const ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return filled == size;
}

Key make_key() {
  unsigned char bytes[16];
  Key key;
  if (system_random(bytes, sizeof bytes)) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
  } else {
    // No random source at all: still a key of this process, not one anyone knows ahead.
    key.k0 = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return key;
}

const Key& process_key() {
  static const Key key = make_key();
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

// SipHash-1-3: one compression round per eight bytes, three at the end.
std::uint64_t member_key_hash(std::string_view key) {
  const Key& k = process_key();
  State s{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull,
          k.k0 ^ 0x6c7967656e657261ull, k.k1 ^ 0x7465646279746573ull};
  const char* p = key.data();
  const std::size_t n = key.size();
  const char* const whole_end = p + (n & ~std::size_t{7});
  for (; p != whole_end; p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);  // the reference reads little-endian, as this machine does
    s.absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace halcyra::json
