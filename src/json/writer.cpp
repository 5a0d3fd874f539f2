#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/float_digits.hpp"
#include "json/json.hpp"
#include "json/pieces.hpp"
#include "json/string_size.hpp"

namespace halcyra::json {

namespace {

// Appends to a string through a raw pointer. The string is grown ahead of the writes (its size
// runs ahead of the text) and cut back to the text when the cursor goes away, so that the hot
// paths check for room once per value rather than per byte, and never go through
// std::string's append.
class Cursor {
 public:
  explicit Cursor(std::string& out) : out_(out), start_(out.size()) {
    // Not up to the capacity: a caller appending many small pieces to a large buffer would pay
    // for filling all of it each time.
    const std::size_t used = out.size();
    out.resize(used + kFirstRoom);
    pos_ = out.data() + used;
    end_ = out.data() + out.size();
  }
  ~Cursor() { out_.resize(static_cast<std::size_t>(pos_ - out_.data())); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Room for n more bytes: write through the pointer, then hand the new end to commit().
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
    return pos_;
  }
  [[gnu::always_inline]] void commit(char* end) { pos_ = end; }

  // A pre-written piece. A large one is copied once into room of its own size, not into
  // zero-filled room first: filling that room would touch as much fresh memory again.
  void put_piece(const char* text, std::size_t n) {
    if (n <= kLargePiece || static_cast<std::size_t>(end_ - pos_) >= n) {
      std::memcpy(room(n), text, n);
      pos_ += n;
      return;
    }
    const std::size_t used = static_cast<std::size_t>(pos_ - out_.data());
    out_.resize(used);
    out_.reserve(used + n + kTail);
    out_.append(text, n);
    out_.resize(out_.size() + kTail);
    pos_ = out_.data() + used + n;
    end_ = out_.data() + out_.size();
  }

  [[gnu::always_inline]] void put(char c) {
    room(1);
    *pos_++ = c;
  }

  // A cursor that writes a reply in pieces hands large pre-written texts over instead of
  // copying them: what it wrote so far becomes a piece, the text the next, and it goes on in a
  // fresh block.
  void take_pieces(TextPieces& pieces) { pieces_ = &pieces; }
  bool hands_over(std::size_t n) const { return pieces_ != nullptr && n >= kHandOver; }
  void hand_over(std::vector<std::uint8_t>&& text) {
    out_.resize(static_cast<std::size_t>(pos_ - out_.data()));
    if (!out_.empty()) pieces_->append(std::move(out_));
    out_ = std::string();
    pieces_->append(std::move(text));
    start_ = 0;
    out_.resize(kFirstRoom);
    pos_ = out_.data();
    end_ = out_.data() + out_.size();
  }
  // For short literals: the copy has a fixed size, the advance does not.
  template <std::size_t N>
  [[gnu::always_inline]] void put_literal(const char (&text)[N]) {
    std::memcpy(room(N), text, N);
    pos_ += N - 1;
  }

 private:
  static constexpr std::size_t kFirstRoom = 256;
  static constexpr std::size_t kLargePiece = std::size_t{1} << 20;
  static constexpr std::size_t kTail = std::size_t{64} << 10;
  static constexpr std::size_t kHandOver = std::size_t{64} << 10;

  // The block grows geometrically, but the room handed out (which resize fills) grows with what
  // this cursor has written, not with the whole buffer: appending one long value to a large text
  // must not fill a copy of all of it, or many appends to one buffer turn quadratic.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(pos_ - out_.data());
    // A large piece (pre-written text) gets its own size and a little room after it: the room
    // is zero-filled, so anything more would touch as much memory again.
    const std::size_t room =
        n > kLargePiece ? n + kTail : std::max({n, kFirstRoom, used - start_});
    // Only the text written so far is copied to the larger block, not the unused room.
    out_.resize(used);
    if (out_.capacity() < used + room) out_.reserve(std::max(used + room, out_.capacity() * 2));
    out_.resize(used + room);
    pos_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t start_;
  char* pos_;
  char* end_;
  TextPieces* pieces_ = nullptr;
};

// ---- strings -------------------------------------------------------------------------

// The escaped form of each byte, padded to eight bytes so that it is written with one fixed-size
// copy; length 0 for bytes written as they are.
struct Escape {
  char text[7];
  std::uint8_t length;
};

constexpr std::array<Escape, 256> make_escapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}

constexpr std::array<Escape, 256> kEscapes = make_escapes();

// Writes 8 bytes at o, of which the escape's length count.
char* write_escape(char* o, unsigned char c) {
  std::memcpy(o, &kEscapes[c], 8);
  return o + kEscapes[c].length;
}

// Marks (high bit of the byte) the bytes of x that need an escape. Bytes above the first marked
// one may be marked wrongly, so only the lowest mark is used.
constexpr std::uint64_t escape_marks(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return (below_space | zero_quote | zero_backslash) & kHigh;
}

// The length of the well-formed UTF-8 sequence at p (2 to 4 bytes; p[0] >= 0x80), or 0 when the
// bytes there start none (Unicode's table of well-formed byte sequences: no overlong form, no
// surrogate, nothing above U+10FFFF). With *bad set to the length of the maximal subpart that
// is replaced by one U+FFFD when 0 is answered.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t* bad) {
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (p + i >= end) break;
    const unsigned char c = p[i];
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

// Copies the run of non-ASCII bytes at p (p[0] >= 0x80) to o, each ill-formed sequence (its
// maximal subpart) written as U+FFFD, so that no text, whatever its bytes (a file's name, a
// column of a file not written by us), makes the answer invalid UTF-8. At most three bytes are
// written per byte read. Stops at the first ASCII byte or at end.
[[gnu::noinline]] char* copy_non_ascii(char* o, const char*& p, const char* end) {
  auto* at = reinterpret_cast<const unsigned char*>(p);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  while (at < stop && *at >= 0x80) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(at, stop, &bad);
    if (n != 0) {
      std::memcpy(o, at, n);
      o += n;
      at += n;
    } else {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
      at += bad;
    }
  }
  p = reinterpret_cast<const char*>(at);
  return o;
}

// Writes the escaped form of [p, end) at o, which has room for 6 * (end - p) + 8 bytes (the worst
// case, every byte as \u00XX, plus the slack of the fixed-size stores: a word stored before it
// is known how much of it is plain, an escape padded to eight bytes).
char* write_escaped(char* o, const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions for it (every x86-64).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    // Bytes of 0x80 and above are marked too: they must form UTF-8.
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)) |
                                             _mm_movemask_epi8(bytes));
    if (marks == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const int plain = std::countr_zero(marks);
    p += plain;
    o += plain;
    if (static_cast<unsigned char>(*p) >= 0x80) {
      o = copy_non_ascii(o, p, end);
    } else {
      o = write_escape(o, static_cast<unsigned char>(*p++));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::memcpy(o, &word, 8);
      const std::uint64_t marks = escape_marks(word) | (word & 0x8080808080808080ull);
      if (marks == 0) {
        p += 8;
        o += 8;
        continue;
      }
      const int plain = std::countr_zero(marks) / 8;
      p += plain;
      o += plain;
      if (static_cast<unsigned char>(*p) >= 0x80) {
        o = copy_non_ascii(o, p, end);
      } else {
        o = write_escape(o, static_cast<unsigned char>(*p++));
      }
    }
    // The last 1 to 7 bytes (all of most keys) as one word put together from loads that stay
    // inside the text; the bytes past its end do not count.
    const auto n = static_cast<std::size_t>(end - p);
    if (n != 0) {
      std::uint64_t word;
      if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, end - 4, 4);
        word = head | (std::uint64_t{tail} << (8 * (n - 4)));
      } else {
        word = static_cast<unsigned char>(p[0]) |
               (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2))) |
               (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1)));
      }
      if (((escape_marks(word) | (word & 0x8080808080808080ull)) &
           ((std::uint64_t{1} << (8 * n)) - 1)) == 0) {
        std::memcpy(o, &word, 8);
        return o + n;
      }
    }
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      o = copy_non_ascii(o, p, end);
    } else if (kEscapes[c].length != 0) {
      o = write_escape(o, c);
      ++p;
    } else {
      *o++ = static_cast<char>(c);
      ++p;
    }
  }
  return o;
}

// Long strings are taken in blocks so that the room asked for stays small.
constexpr std::size_t kStringBlock = 4096;

// The string literal for text, after an optional separator and before an optional suffix
// (for members: ',' "key" ':'). Zero means none.
void write_string_to(Cursor& cursor, std::string_view text, char before = 0, char after = 0) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (text.size() <= kStringBlock) {
    char* o = cursor.room(6 * text.size() + 12);
    if (before) *o++ = before;
    *o++ = '"';
    o = write_escaped(o, p, end);
    *o++ = '"';
    if (after) *o++ = after;
    cursor.commit(o);
    return;
  }
  if (before) cursor.put(before);
  cursor.put('"');
  while (p < end) {
    const char* block_end = p + std::min<std::size_t>(kStringBlock, end - p);
    // A block never ends inside a character, which would read as two ill-formed halves.
    for (int back = 0; back < 3 && block_end < end && block_end > p + 1 &&
                       (static_cast<unsigned char>(*block_end) & 0xC0) == 0x80;
         ++back)
      --block_end;
    char* o = cursor.room(6 * static_cast<std::size_t>(block_end - p) + 8);
    cursor.commit(write_escaped(o, p, block_end));
    p = block_end;
  }
  cursor.put('"');
  if (after) cursor.put(after);
}

#if defined(__SSE2__) && defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
// Short strings (most keys, many values) with one 16-byte load and one 16-byte store. A
// std::string of this library (its C++11 form) always holds at least 16 bytes at data() (the 15
// characters of its inline buffer and the terminator, or a heap block of more), so the load stays
// inside what the string owns; the bytes past its end do not count.
void write_string_to(Cursor& cursor, const std::string& text, char before = 0, char after = 0) {
  const std::size_t n = text.size();
  if (n < 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)) |
                                             _mm_movemask_epi8(bytes));
    if ((marks & ((1u << n) - 1)) == 0) {
      char* o = cursor.room(16 + 4);
      if (before) *o++ = before;
      *o++ = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
      o += n;
      *o++ = '"';
      if (after) *o++ = after;
      cursor.commit(o);
      return;
    }
  }
  write_string_to(cursor, std::string_view(text), before, after);
}
#endif

// ---- numbers -------------------------------------------------------------------------

// The decimal digits of an unsigned number (at most 20, at o; the count is returned): blocks of
// eight digits are written two at a time from a table, with 32-bit arithmetic and independent
// of each other, rather than through one long chain of 64-bit divisions.
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}

constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

void write_eight_digits(char* o, std::uint32_t value) {
  const std::uint32_t high = value / 10000;
  const std::uint32_t low = value % 10000;
  std::memcpy(o, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(o + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(o + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(o + 6, &kDigitPairs[2 * (low % 100)], 2);
}

int write_digits(char* o, std::uint64_t value) {
  constexpr std::uint64_t kBlock = 100000000;
  auto leading = [&](std::uint32_t v) {
    return static_cast<int>(std::to_chars(o, o + 10, v).ptr - o);
  };
  if (value < kBlock) return leading(static_cast<std::uint32_t>(value));
  const std::uint64_t high = value / kBlock;
  const auto low = static_cast<std::uint32_t>(value % kBlock);
  if (high < kBlock) {
    const int n = leading(static_cast<std::uint32_t>(high));
    write_eight_digits(o + n, low);
    return n + 8;
  }
  const int n = leading(static_cast<std::uint32_t>(high / kBlock));
  write_eight_digits(o + n, static_cast<std::uint32_t>(high % kBlock));
  write_eight_digits(o + n + 8, low);
  return n + 16;
}

void write_integer(Cursor& cursor, std::uint64_t value) {
  char* o = cursor.room(24);
  cursor.commit(o + write_digits(o, value));
}

void write_integer(Cursor& cursor, std::int64_t value) {
  char* o = cursor.room(24);
  if (value < 0) *o++ = '-';
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  cursor.commit(o + write_digits(o, magnitude));
}

// Lays out the shortest round-trip digits the way the framework's float writer does:
//   1234e7  -> 12340000000.0   (integral, at most 16 digits before the point)
//   1234e-2 -> 12.34
//   1234e-6 -> 0.001234        (down to four zeros after the point)
//   1e30, 1.234e33, 1e-7       (otherwise, with a bare exponent)
// Copies have fixed sizes, so that they compile to a few moves instead of library calls; only
// the bytes that count are kept. Hence the room: kF64Room bytes, of which at most 25 remain.
char* f64_at(char* o, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (std::signbit(value)) {
    *o++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const detail::DecimalDigits decimal = detail::shortest_digits(value);
  char digits[40] = {};  // up to 17 digits, then slack for the fixed-size copies
  const int length = write_digits(digits, decimal.significand);
  const int kk = length + decimal.exponent;  // value = 0.digits * 10^kk
  if (decimal.exponent >= 0 && kk <= 16) {
    std::memcpy(o, digits, 20);
    std::memset(o + length, '0', 16);
    o += kk;
    std::memcpy(o, ".0", 2);
    return o + 2;
  }
  if (kk > 0 && kk <= 16) {
    std::memcpy(o, digits, 16);
    o[kk] = '.';
    std::memcpy(o + kk + 1, digits + kk, 17);
    return o + length + 1;
  }
  if (kk > -5 && kk <= 0) {
    std::memcpy(o, "0.0000", 6);
    o += 2 - kk;
    std::memcpy(o, digits, 20);
    return o + length;
  }
  o[0] = digits[0];
  if (length > 1) {
    o[1] = '.';
    std::memcpy(o + 2, digits + 1, 16);
    o += length + 1;
  } else {
    o += 1;
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, kk - 1).ptr;
}

void write_f64_to(Cursor& cursor, double value) {
  cursor.commit(f64_at(cursor.room(kF64Room), value));
}

// ---- values --------------------------------------------------------------------------

// A pre-written text: handed over when the cursor writes pieces and it is large (the value is
// the caller's to give up then: dump_pieces owns it), else copied.
void write_raw(Cursor& cursor, const Json& value) {
  const auto& text = value.get_binary();
  if (text.empty()) return;
  if (cursor.hands_over(text.size())) {
    auto& bytes = const_cast<Json&>(value).get_binary();
    cursor.hand_over(std::move(static_cast<std::vector<std::uint8_t>&>(bytes)));
    return;
  }
  cursor.put_piece(reinterpret_cast<const char*>(text.data()), text.size());
}

void write_raw_pieces(Cursor& cursor, const Json& value) {
  for (const Json& piece : value.get_ref<const Json::array_t&>()) write_raw(cursor, piece);
}

void write_scalar(Cursor& cursor, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      cursor.put_literal("null");
      return;
    case Json::value_t::boolean:
      if (value.get_ref<const Json::boolean_t&>()) {
        cursor.put_literal("true");
      } else {
        cursor.put_literal("false");
      }
      return;
    case Json::value_t::number_integer:
      write_integer(cursor, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(cursor, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      write_f64_to(cursor, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      write_string_to(cursor, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::binary: {
      if (is_raw_json(value)) return write_raw(cursor, value);
      // Bytes are written as an array of numbers, the way the framework serialises them.
      cursor.put('[');
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) cursor.put(',');
        first = false;
        write_integer(cursor, std::uint64_t{byte});
      }
      cursor.put(']');
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      return;  // written by the callers
  }
}

// Each string, array and object is a heap block of its own, reached through the value, and
// the writer would mostly wait for memory. So it asks for what it will need a few values
// ahead, in stages that each read only what the stage before asked for one value earlier:
// three ahead the block of a string or container, two ahead its characters or elements, one
// ahead the blocks of those elements. Asking costs nothing when the data is already near.
constexpr std::size_t kBlockAhead = 3;
constexpr std::size_t kContentsBytes = 1024;  // at most this much of a container's elements
constexpr std::size_t kChildrenAhead = 16;    // and the blocks of at most this many of them

[[gnu::always_inline]] inline void prefetch_block(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      __builtin_prefetch(value.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::object:
      __builtin_prefetch(value.get_ptr<const Json::object_t*>());
      return;
    case Json::value_t::array:
      __builtin_prefetch(value.get_ptr<const Json::array_t*>());
      return;
    default:
      return;
  }
}

[[gnu::always_inline]] inline void prefetch_lines(const void* block, std::size_t bytes) {
  const char* p = static_cast<const char*>(block);
  for (std::size_t at = 0; at < std::min(bytes, kContentsBytes); at += 64)
    __builtin_prefetch(p + at);
}

[[gnu::always_inline]] inline void prefetch_contents(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      __builtin_prefetch(value.get_ptr<const Json::string_t*>()->data());
      return;
    case Json::value_t::object: {
      const auto* object = value.get_ptr<const Json::object_t*>();
      prefetch_lines(object->data(), object->size() * sizeof(*object->data()));
      return;
    }
    case Json::value_t::array: {
      const auto* array = value.get_ptr<const Json::array_t*>();
      prefetch_lines(array->data(), array->size() * sizeof(Json));
      return;
    }
    default:
      return;
  }
}

[[gnu::always_inline]] inline void prefetch_children(const Json& value) {
  if (value.is_object()) {
    const auto* object = value.get_ptr<const Json::object_t*>();
    const std::size_t count = std::min(object->size(), kChildrenAhead);
    for (std::size_t i = 0; i < count; ++i) prefetch_block(object->data()[i].second);
  } else if (value.is_array()) {
    const auto* array = value.get_ptr<const Json::array_t*>();
    const std::size_t count = std::min(array->size(), kChildrenAhead);
    for (std::size_t i = 0; i < count; ++i) prefetch_block((*array)[i]);
  }
}

// Asks for what the elements after the one at i will need; element(k) is the k-th of count.
template <class Element>
[[gnu::always_inline]] inline void prefetch_ahead(std::size_t i, std::size_t count,
                                                  Element element) {
  if (i + kBlockAhead < count) prefetch_block(element(i + kBlockAhead));
  if (i + 2 < count) prefetch_contents(element(i + 2));
  if (i + 1 < count) prefetch_children(element(i + 1));
}

void write_compact(Cursor& cursor, const Json& value);

// A value inside a container: strings, numbers and literals are written here, without a call
// per value; only arrays and objects go down a level.
[[gnu::always_inline]] inline void write_element(Cursor& cursor, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      write_string_to(cursor, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::number_float:
      write_f64_to(cursor, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(cursor, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_integer:
      write_integer(cursor, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      write_compact(cursor, value);
      return;
    default:
      write_scalar(cursor, value);
      return;
  }
}

void write_compact(Cursor& cursor, const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      const std::size_t count = elements.size();
      if (count != 0 && elements[0].is_binary() && is_raw_json_pieces(value))
        return write_raw_pieces(cursor, value);
      cursor.put('[');
      for (std::size_t i = 0; i < count; ++i) {
        prefetch_ahead(i, count, [&](std::size_t k) -> const Json& { return elements[k]; });
        if (i != 0) cursor.put(',');
        write_element(cursor, elements[i]);
      }
      cursor.put(']');
      return;
    }
    case Json::value_t::object: {
      const auto* members = value.get_ref<const Json::object_t&>().data();
      const std::size_t count = value.get_ref<const Json::object_t&>().size();
      cursor.put('{');
      for (std::size_t i = 0; i < count; ++i) {
        prefetch_ahead(i, count, [&](std::size_t k) -> const Json& { return members[k].second; });
        write_string_to(cursor, members[i].first, i != 0 ? ',' : 0, ':');
        write_element(cursor, members[i].second);
      }
      cursor.put('}');
      return;
    }
    default:
      write_element(cursor, value);
      return;
  }
}

void new_line(Cursor& cursor, std::size_t depth) {
  char* o = cursor.room(1 + 2 * depth);
  *o++ = '\n';
  std::memset(o, ' ', 2 * depth);
  cursor.commit(o + 2 * depth);
}

void write_pretty(Cursor& cursor, const Json& value, std::size_t depth) {
  if (is_raw_json_pieces(value)) {
    write_raw_pieces(cursor, value);
  } else if (value.is_array() && !value.empty()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    cursor.put('[');
    for (auto it = elements.begin(); it != elements.end(); ++it) {
      if (it != elements.begin()) cursor.put(',');
      new_line(cursor, depth + 1);
      write_pretty(cursor, *it, depth + 1);
    }
    new_line(cursor, depth);
    cursor.put(']');
  } else if (value.is_object() && !value.empty()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    cursor.put('{');
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it != members.begin()) cursor.put(',');
      new_line(cursor, depth + 1);
      write_string_to(cursor, it->first, 0, ':');
      cursor.put(' ');
      write_pretty(cursor, it->second, depth + 1);
    }
    new_line(cursor, depth);
    cursor.put('}');
  } else if (is_packed_bytes(value) && !value.get_binary().empty()) {
    // Laid out as the array of numbers it stands for.
    cursor.put('[');
    bool first = true;
    for (std::uint8_t byte : value.get_binary()) {
      if (!first) cursor.put(',');
      first = false;
      new_line(cursor, depth + 1);
      write_integer(cursor, std::uint64_t{byte});
    }
    new_line(cursor, depth);
    cursor.put(']');
  } else if (value.is_array()) {
    cursor.put_literal("[]");
  } else if (value.is_object()) {
    cursor.put_literal("{}");
  } else {
    write_scalar(cursor, value);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  Cursor cursor(out);
  write_string_to(cursor, text);
}

void write_f64(std::string& out, double value) {
  Cursor cursor(out);
  write_f64_to(cursor, value);
}

std::string format_f64(double value) {
  char buffer[kF64Room];
  return std::string(buffer, f64_at(buffer, value));
}

char* write_f64_at(char* at, double value) { return f64_at(at, value); }

char* write_string_at(char* at, std::string_view text) {
  *at++ = '"';
  at = write_escaped(at, text.data(), text.data() + text.size());
  *at++ = '"';
  return at;
}

std::size_t string_text_size(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t size = 2;  // the quotes
  while (p < end) {
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t marks = escape_marks(word) | (word & 0x8080808080808080ull);
        if (marks == 0) {
          p += 8;
          size += 8;
          continue;
        }
        const int plain = std::countr_zero(marks) / 8;
        p += plain;
        size += static_cast<std::size_t>(plain);
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                          reinterpret_cast<const unsigned char*>(end), &bad);
      size += n != 0 ? n : 3;  // an ill-formed sequence is written as U+FFFD
      p += n != 0 ? n : bad;
    } else {
      size += kEscapes[c].length != 0 ? kEscapes[c].length : 1;
      ++p;
    }
  }
  return size;
}

Json raw_json(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return raw_json(std::move(bytes));
}

Json raw_json(std::vector<std::uint8_t>&& text) {
  return Json::binary(std::move(text), kRawJsonSubtype);
}

std::string_view raw_json_text(const Json& value) {
  if (!is_raw_json(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Json raw_json_pieces(std::vector<std::vector<std::uint8_t>>&& pieces) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(pieces.size());
  for (auto& piece : pieces) out.push_back(Json::binary(std::move(piece), kRawJsonPieceSubtype));
  return out;
}

bool is_raw_json_pieces(const Json& value) {
  if (!value.is_array() || value.empty()) return false;
  const Json& first = value.get_ref<const Json::array_t&>().front();
  return first.is_binary() && first.get_binary().has_subtype() &&
         first.get_binary().subtype() == kRawJsonPieceSubtype;
}

void TextPieces::append(std::string text) {
  if (text.empty()) return;
  size_ += text.size();
  pieces_.push_back(Piece{false, std::move(text), {}});
}

void TextPieces::append(std::vector<std::uint8_t>&& bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  pieces_.push_back(Piece{true, {}, std::move(bytes)});
}

void TextPieces::release_piece(std::size_t i) {
  size_ -= piece(i).size();
  pieces_[i] = Piece{};
}

std::string TextPieces::join() const {
  if (pieces_.size() == 1 && !pieces_[0].is_bytes) return pieces_[0].text;
  std::string out;
  out.reserve(size_);
  for (std::size_t i = 0; i < pieces_.size(); ++i) out.append(piece(i));
  return out;
}

TextPieces dump_pieces(Json&& value) {
  TextPieces pieces;
  std::string tail;
  tail.reserve(128);
  {
    Cursor cursor(tail);  // trims tail when it goes away, so it must go first
    cursor.take_pieces(pieces);
    write_compact(cursor, value);
  }
  pieces.append(std::move(tail));
  return pieces;
}

bool is_raw_json(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawJsonSubtype;
}

void dump_to(std::string& out, const Json& value) {
  Cursor cursor(out);
  write_compact(cursor, value);
}

std::string dump(const Json& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  {
    Cursor cursor(out);  // trims out when it goes away, so it must go before the return
    write_pretty(cursor, value, 0);
  }
  return out;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace halcyra::json
