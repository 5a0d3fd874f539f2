// Raffaello Giulietti's Schubfach method: scale the double and the two ends of the interval that
// rounds to it by a power of ten, so that the candidates with one digit fewer than the scaled
// value, and then those with as many digits, can be tested against the interval directly.
#include "json/float_digits.hpp"

#include <array>
#include <bit>
#include <utility>
#include <vector>

namespace halcyra::json::detail {

namespace {

using u128 = unsigned __int128;

// These hold exactly over the exponents a double needs (checked for |e| up to 1100 and 400).
constexpr int floor_log10_pow2(int e) {
  return (e * 1262611) >> 22;
}
constexpr int floor_log10_three_quarters_pow2(int e) {
  return (e * 1262611 - 524031) >> 22;
}
constexpr int floor_log2_pow10(int e) {
  return (e * 1741647) >> 19;
}

// g(k) = floor(10^k * 2^-r) + 1 with r chosen so that 2^127 <= g(k) < 2^128, for the k the
// method asks for. Computed once, exactly, with a small unsigned big number.
class PowersOfTen {
 public:
  static constexpr int kMin = -292;
  static constexpr int kMax = 324;

  PowersOfTen() {
    Big power{{1}};  // 10^k
    for (int k = 0; k <= kMax; ++k) {
      set(k, power);
      power.multiply(10);
    }
    // floor(2^N / 10^j): its top 128 bits are those of 10^-j scaled. N leaves more than 128
    // bits after dividing by 10^292 (about 2^970).
    Big quotient;
    quotient.limbs.assign(kShiftLimbs, 0);
    quotient.limbs.push_back(1);
    for (int j = 1; j <= -kMin; ++j) {
      quotient.divide(10);
      set(-j, quotient);
    }
  }

  u128 operator[](int k) const { return table_[static_cast<std::size_t>(k - kMin)]; }

 private:
  static constexpr std::size_t kShiftLimbs = 40;  // 2^1280

  struct Big {
    std::vector<std::uint32_t> limbs;  // least significant first, no leading zero limbs

    void multiply(std::uint32_t factor) {
      std::uint64_t carry = 0;
      for (auto& limb : limbs) {
        const std::uint64_t product = std::uint64_t{limb} * factor + carry;
        limb = static_cast<std::uint32_t>(product);
        carry = product >> 32;
      }
      if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    }

    void divide(std::uint32_t divisor) {
      std::uint64_t remainder = 0;
      for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        const std::uint64_t current = (remainder << 32) | *it;
        *it = static_cast<std::uint32_t>(current / divisor);
        remainder = current % divisor;
      }
      while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    }

    std::size_t bit_length() const {
      return 32 * (limbs.size() - 1) + static_cast<std::size_t>(std::bit_width(limbs.back()));
    }

    bool bit(std::size_t i) const { return (limbs[i / 32] >> (i % 32)) & 1; }

    // The 128 most significant bits, shifted up when there are fewer.
    u128 top128() const {
      const std::size_t length = bit_length();
      u128 top = 0;
      for (std::size_t k = 0; k < 128; ++k) {
        top <<= 1;
        if (k < length && bit(length - 1 - k)) top |= 1;
      }
      return top;
    }
  };

  void set(int k, const Big& value) {
    table_[static_cast<std::size_t>(k - kMin)] = value.top128() + 1;
  }

  std::array<u128, kMax - kMin + 1> table_{};
};

const PowersOfTen& powers_of_ten() {
  static const PowersOfTen table;
  return table;
}

// floor(g * cp / 2^128), with the lowest bit set when the rest is not zero (as far as the
// error of g allows telling).
std::uint64_t round_to_odd(u128 g, std::uint64_t cp) {
  const u128 low = static_cast<u128>(static_cast<std::uint64_t>(g)) * cp;
  const u128 high = static_cast<u128>(static_cast<std::uint64_t>(g >> 64)) * cp + (low >> 64);
  const auto y0 = static_cast<std::uint64_t>(high);
  const auto y1 = static_cast<std::uint64_t>(high >> 64);
  return y1 | (y0 > 1 ? 1 : 0);
}

// At most 16 zeros can trail 17 digits; they go in halving steps rather than one at a time.
// Most digits of a measured or computed value end in something else: that is tested first.
DecimalDigits without_trailing_zeros(std::uint64_t significand, int exponent) {
  if (significand % 10 != 0) return {significand, exponent};
  constexpr std::pair<std::uint64_t, int> kSteps[] = {
      {10000000000000000ull, 16}, {100000000, 8}, {10000, 4}, {100, 2}, {10, 1}};
  for (auto [power, digits] : kSteps) {
    if (significand % power == 0) {
      significand /= power;
      exponent += digits;
    }
  }
  return {significand, exponent};
}

}  // namespace

DecimalDigits shortest_digits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);

  // value = c * 2^q
  std::uint64_t c;
  int q;
  if (biased_exponent != 0) {
    c = (std::uint64_t{1} << 52) | fraction;
    q = biased_exponent - 1075;
    // Integers below 2^53 are their own shortest form.
    if (q <= 0 && q >= -52 && (c & ((std::uint64_t{1} << -q) - 1)) == 0)
      return without_trailing_zeros(c >> -q, 0);
  } else {
    c = fraction;
    q = -1074;
  }

  // The interval of reals that read back as value, in units of 2^q / 4: [cbl, cbr] around cb,
  // its ends included when c is even. Just above a power of two the lower neighbour is closer.
  const bool even = (c & 1) == 0;
  const bool lower_closer = fraction == 0 && biased_exponent > 1;
  const std::uint64_t cb = 4 * c;
  const std::uint64_t cbr = cb + 2;
  const std::uint64_t cbl = cb - 2 + (lower_closer ? 1 : 0);

  // Scale by 10^-k so that the interval is narrower than 10 units and at least one wide.
  const int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const u128 g = powers_of_ten()[-k];
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);
  const std::uint64_t lower = vbl + (even ? 0 : 1);
  const std::uint64_t upper = vbr - (even ? 0 : 1);

  // One digit fewer: at most one of the two neighbours can lie inside.
  const std::uint64_t s = vb / 4;
  if (s >= 10) {
    const std::uint64_t sp = s / 10;
    const bool down_inside = lower <= 40 * sp;
    const bool up_inside = 40 * sp + 40 <= upper;
    if (down_inside != up_inside) return without_trailing_zeros(sp + (up_inside ? 1 : 0), k + 1);
  }
  // As many digits: the neighbour inside, or the closer one (ties to even) when both are.
  const bool down_inside = lower <= 4 * s;
  const bool up_inside = 4 * s + 4 <= upper;
  if (down_inside != up_inside) return without_trailing_zeros(s + (up_inside ? 1 : 0), k);
  const std::uint64_t mid = 4 * s + 2;
  const bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
  return without_trailing_zeros(s + (round_up ? 1 : 0), k);
}

}  // namespace halcyra::json::detail
