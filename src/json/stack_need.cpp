#include "json/stack_need.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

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

bool ends_token(char c) {
  switch (c) {
    case ',':
    case ']':
    case '}':
    case ':':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '[':
    case '{':
      return true;
    default:
      return false;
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
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++p;
        break;
      case ',':
        open[depth].after_colon = false;
        ++p;
        break;
      case ':':
        open[depth].after_colon = true;
        ++p;
        break;
      case '"': {
        const char* const start = ++p;
        bool escaped = false;
        while (p < end && *p != '"') {
          if (*p == '\\') {
            escaped = true;
            ++p;
          }
          ++p;
        }
        // Escapes make the text shorter than it is written: counted as no text at all.
        const std::size_t length = escaped ? 0 : static_cast<std::size_t>(std::min(p, end) - start);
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
      case '[':
      case '{':
        element(false);
        if (depth == levels) return result(p);
        open[++depth] = Level{c == '{', false, c == '[' && pack_bytes, 0};
        ++p;
        break;
      case ']':
      case '}': {
        const Level& level = open[depth];
        const auto count = static_cast<long long>(level.count);
        if (level.object) {
          members -= count;
          held += held::container_heap(level.count, level.count, held::kMember);
        } else if (level.bytes_only) {
          held += held::packed_heap(level.count);
        } else {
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
        std::uint32_t magnitude = 0;
        bool digits = true;
        while (p < end && !ends_token(*p)) {
          const auto digit = static_cast<unsigned char>(*p - '0');
          digits = digits && digit < 10 && p - start < 3;
          if (digits) magnitude = magnitude * 10 + digit;
          ++p;
        }
        const bool byte = digits && p != start && magnitude < 256 &&
                          (p - start == 1 || *start != '0');
        element(byte);
        if (p == start) ++p;  // a byte no value starts with: the reader stops there
        break;
      }
    }
  }
  return result(p);
}

}  // namespace halcyra::json
