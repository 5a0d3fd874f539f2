#include "json/stack_need.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "json/held.hpp"

namespace halcyra::json {
namespace {

// One open container on the way: level 0 is the one looked from.
struct Level {
  bool object = false;
  bool after_colon = false;  // in an object: a value comes next, not a key
  bool bytes_only = false;   // an array packed so far: its elements wait on no stack
  std::size_t count = 0;     // elements or members so far
};

constexpr std::size_t kMostLevels = 256;

// What a byte is to the look: a byte of a number or a literal (or of no value: the reader stops
// there), or one that ends it.
enum : std::uint8_t { kToken = 0, kBlank, kComma, kColon, kQuote, kOpen, kClose };

constexpr std::array<std::uint8_t, 256> make_kinds() {
  std::array<std::uint8_t, 256> kinds{};
  kinds[' '] = kinds['\t'] = kinds['\n'] = kinds['\r'] = kBlank;
  kinds[','] = kComma;
  kinds[':'] = kColon;
  kinds['"'] = kQuote;
  kinds['['] = kinds['{'] = kOpen;
  kinds[']'] = kinds['}'] = kClose;
  return kinds;
}

constexpr std::array<std::uint8_t, 256> kKind = make_kinds();

// Where a string's text ends (its closing quote, or the end), and whether it holds escapes.
const char* string_end(const char* p, const char* end, bool& escaped) {
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      if ((((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
          0x8080808080808080ull)
        break;
      p += 8;
    }
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p >= end || *p == '"') return p;
    escaped = true;
    p += 2;
    if (p >= end) return end;
  }
}

}  // namespace

StackNeed stack_need(const char* at, const char* end, const OpenContainer* containers,
                     std::size_t open_count, bool for_members, std::size_t stack_size,
                     bool pack_bytes, std::size_t room, std::size_t levels) {
  std::array<Level, kMostLevels> open;
  if (open_count == 0 || open_count > kMostLevels) return {0, 0, 0, at};
  for (std::size_t i = 0; i < open_count; ++i) {
    const OpenContainer& c = containers[i];
    open[i] = Level{c.object, i + 1 != open_count, c.packing, c.count};
  }
  std::size_t depth = open_count - 1;  // index of the innermost open level
  const std::size_t inner = depth;
  bool inner_open = true;
  std::size_t inner_count = 0;  // the innermost's members once it ends
  levels = std::min(depth + levels, kMostLevels - 1);
  // Elements waiting on each stack beyond those now (fewer, once containers end).
  long long values = 0;
  long long members = 0;
  long long most_values = 0;
  long long most_members = 0;
  const long long let_go = -static_cast<long long>(stack_size / 2) - 1;
  auto result = [&](const char* until) {
    if (inner_open) inner_count = open[inner].count;
    return StackNeed{static_cast<std::size_t>(most_values), static_cast<std::size_t>(most_members),
                     inner_count - containers[inner].count, until};
  };
  std::size_t held = 0;  // what the reader holds for the text looked at, counted low
  // The reader counts a value at its end, this look at its start: a few nodes early per level.
  const std::size_t bound = room == 0 ? 0 : room + 4096;

  // An element starts at the innermost level: a byte (an integer 0-255) or another value.
  auto element = [&](bool byte) {
    Level& level = open[depth];
    if (level.object) {
      held += held::kNode;  // a member's value
      return;
    }
    ++level.count;
    if (level.bytes_only) {
      if (byte) return;
      level.bytes_only = false;  // the packed elements become nodes
      values += static_cast<long long>(level.count);
      held += level.count * held::kNode;
    } else {
      ++values;
      held += held::kNode;
    }
    most_values = std::max(most_values, values);
  };

  const char* p = at;
  while (p < end && (bound == 0 || held <= bound)) {
    const char c = *p;
    switch (kKind[static_cast<unsigned char>(c)]) {
      case kBlank:
        ++p;
        break;
      case kComma:
        open[depth].after_colon = false;
        ++p;
        break;
      case kColon:
        open[depth].after_colon = true;
        ++p;
        break;
      case kQuote: {
        const char* const start = ++p;
        bool escaped = false;
        p = string_end(p, end, escaped);
        // Escapes make the text shorter than it is written: counted as no text at all.
        const std::size_t length = escaped ? 0 : static_cast<std::size_t>(p - start);
        ++p;
        Level& level = open[depth];
        if (level.object && !level.after_colon) {
          ++level.count;
          ++members;
          most_members = std::max(most_members, members);
          held += held::kMember - held::kNode + held::text_heap(length);
        } else {
          element(false);
          held += held::string_heap(length);
        }
        break;
      }
      case kOpen:
        element(false);
        if (depth == levels) return result(p);
        open[++depth] = Level{c == '{', false, c == '[' && pack_bytes, 0};
        ++p;
        break;
      case kClose: {
        const Level& level = open[depth];
        const auto count = static_cast<long long>(level.count);
        if (level.object) {
          members -= count;
          held += held::container_heap(level.count, level.count, held::kMember);
        } else if (level.bytes_only && level.count != 0) {
          held += held::packed_heap(level.count);
        } else {
          // An empty array is made as one (no bytes to pack), as the reader counts it: counted
          // as packed, a look fell a quarter short of what the budget lets a document of empty
          // arrays hold, and the stack was copied to grow again near the refusal.
          values -= count;
          held += held::container_heap(level.count, level.count, held::kNode);
        }
        if (depth == inner) {
          inner_count = level.count;
          inner_open = false;
        }
        ++p;
        if (depth == 0 || (for_members ? members : values) <= let_go) return result(p);
        --depth;
        break;
      }
      default: {
        // A number or a literal: a byte when it is one to three digits up to 255.
        const char* const start = p;
        while (p < end && kKind[static_cast<unsigned char>(*p)] == kToken) ++p;
        const auto length = p - start;
        bool byte = false;
        if (length <= 3) {
          unsigned magnitude = 0;
          byte = length == 1 || *start != '0';
          for (const char* d = start; d < p; ++d) {
            const auto digit = static_cast<unsigned char>(*d - '0');
            byte = byte && digit < 10;
            magnitude = magnitude * 10 + digit;
          }
          byte = byte && magnitude < 256;
        }
        element(byte);
        break;
      }
    }
  }
  return result(p);
}

}  // namespace halcyra::json
