// The JSON reader: one pass over the text that builds the value and, on the first fault, names
// it the way the front end's framework did (its cause text, and its line and column).
//
// The elements and members of the open containers wait on two stacks and each container is
// made once, at its end, with its exact size. Growing an object member by member would be
// slow: its members are pairs with a const key, which a growing vector copies rather than
// moves, whole nested values included.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/held.hpp"
#include "json/json.hpp"
#include "json/last_value_wins.hpp"
#include "json/member_hash.hpp"
#include "json/stack_need.hpp"
#include "json/text_position.hpp"

namespace halcyra::json {

ParseError::ParseError(std::string cause, std::size_t line, std::size_t column)
    : std::runtime_error(cause + position_suffix(line, column)),
      cause_(std::move(cause)),
      line_(line),
      column_(column) {}

namespace {

using Member = std::pair<std::string, Json>;

// What a byte is inside a string: plain, the end of the plain run ('"', '\\', a control
// character), or the first byte of a UTF-8 sequence to check.
enum : std::uint8_t { kPlain = 0, kStop = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kStop;
  table['"'] = kStop;
  table['\\'] = kStop;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kHigh;
  return table;
}

constexpr std::array<std::uint8_t, 256> kStringClass = make_string_classes();

// Marks (high bit of each byte) the bytes of x that end a plain ASCII run: '"', '\\', a control
// character or a byte of 0x80 and above. Bytes above the first marked one may be marked
// wrongly, so only the lowest mark is used.
constexpr std::uint64_t run_end_marks(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // A byte of 0x80 and above marks itself through x.
  return (below_space | zero_quote | zero_backslash | x) & kHighBits;
}

bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at p (whose first byte is 0x80 or above), or 0
// when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  const auto second = static_cast<unsigned char>(p[1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const auto next = static_cast<unsigned char>(p[k]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

// A number the reader turns into a float is refused when it is too large for a double; one too
// small reads as zero. from_chars says "out of range" for both, so the side is told by the
// decimal exponent of the first significant digit.
bool overflows_double(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  long integer_digits = 0;
  long first_significant = -1;  // position among all mantissa digits
  long position = 0;
  bool in_fraction = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    if (token[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++integer_digits;
    if (first_significant < 0 && token[i] != '0') first_significant = position;
    ++position;
  }
  if (first_significant < 0) return false;
  long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size() && exponent < 100000; ++i) exponent = exponent * 10 + (token[i] - '0');
    if (negative) exponent = -exponent;
  }
  return integer_digits - 1 - first_significant + exponent > 0;
}

// Thrown inside the parser only; parse() turns it into a ParseError with line and column.
struct Fault {
  const char* cause;  // a fixed text, or nullptr for the duplicate-member text below
  std::size_t index;  // byte offset the position is computed from, see text_line_column()
};

// An open container. For objects it also finds a key given twice: by scanning while the
// object is small, then through a hash table of member positions, so that a large object
// costs linear time rather than quadratic. The table's hash is keyed per process
// (member_hash.hpp): no text can be written to make its keys collide.
struct Frame {
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool object = false;
  bool first = true;
  std::size_t start = 0;             // first element or member on its stack
  std::vector<std::uint32_t> slots;  // member position + 1, 0 when empty; kept for reuse
  std::size_t indexed = 0;           // members in slots; 0 while scanning
  std::size_t full = 0;              // members past which slots is made anew
  // For an object, the members it will have in all when a look ahead found it (Parser::
  // grow_stack): its table is made for them at once.
  std::size_t expected = 0;
  // With the last value winning: the earlier member (from start) whose key the last member
  // repeats; its value takes the last member's once that is read, and the last member goes.
  std::size_t repeats = kNone;
  // An array whose elements so far are all integers 0-255 keeps them here, one byte each, and
  // none on the value stack; the first other element moves them there as nodes.
  bool packing = false;
  std::vector<std::uint8_t> bytes;

  void reset(bool is_object, std::size_t at, bool pack) {
    object = is_object;
    first = true;
    start = at;
    indexed = 0;
    expected = 0;
    repeats = kNone;
    packing = pack && !is_object;
    bytes.clear();
  }

  // The position (from start) of the member named key, when there is one; otherwise records key
  // as the member about to be added and answers kNone.
  std::size_t seen(const std::vector<Member>& members, const std::string& key) {
    const std::size_t count = members.size() - start;
    if (count < kIndexFrom) {
      for (std::size_t i = start; i < members.size(); ++i)
        if (same_key(members[i].first, key)) return i - start;
      return kNone;
    }
    if (indexed == 0 || count + 1 > full) rebuild(members, count);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0) {
        slots[i] = static_cast<std::uint32_t>(count + 1);
        ++indexed;
        return kNone;
      }
      if (same_key(members[start + slots[i] - 1].first, key)) return slots[i] - 1;
    }
  }

  // At most half full, a quarter after it is made; made for all the members an object will have
  // when that is known, at most two thirds full: 12 bytes a member at most, a quarter of what a
  // member holds, and no table made again and again as a large object grows.
  void rebuild(const std::vector<Member>& members, std::size_t count) {
    if (expected > count + 1) {
      slots.assign(std::bit_ceil(expected + expected / 2 + 1), 0);
      full = slots.size() / 3 * 2;
    } else {
      slots.assign(std::bit_ceil(4 * (count + 1)), 0);
      full = slots.size() / 2;
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t i = hash(members[start + k].first) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(k + 1);
    }
    indexed = count;
  }

  // Keys of one length often differ in their first or last byte: a library call for each
  // comparison would cost more than the rest of the check.
  static bool same_key(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n == 0) return true;
    if (a[0] != b[0] || a[n - 1] != b[n - 1]) return false;
    return std::memcmp(a.data(), b.data(), n) == 0;
  }

  static std::size_t hash(const std::string& key) { return member_key_hash(key); }
};

bool has_children(const Json& value) {
  if (value.is_array()) return !value.get_ref<const Json::array_t&>().empty();
  if (value.is_object()) return !value.get_ref<const Json::object_t&>().empty();
  return false;
}

Json& last_child(Json& container) {
  if (container.is_array()) return container.get_ref<Json::array_t&>().back();
  return container.get_ref<Json::object_t&>().back().second;
}

void drop_last_child(Json& container) {
  if (container.is_array())
    container.get_ref<Json::array_t&>().pop_back();
  else
    container.get_ref<Json::object_t&>().pop_back();
}

// What a parse works on besides the text: the open containers and the elements and members
// waiting for theirs to end. Kept per thread between parses, so that reading a small document
// (most requests) allocates nothing but its value; what grew large for a large document is let go.
struct Stacks {
  static constexpr std::size_t kKeepElements = 1024;
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  std::vector<Frame> frames;  // grows to the deepest nesting seen
  std::vector<Json> values;
  std::vector<Member> members;
  std::string scratch;  // the decoded text of a string with escapes
  bool in_use = false;

  ~Stacks() { release(); }

  // Frees what the parse left (all of it when it failed) without allocating: it runs while a
  // refusal or a failed allocation unwinds, when memory may be short.
  void release() noexcept {
    for (Json& value : values) free_without_allocating(value);
    for (Member& member : members) free_without_allocating(member.second);
    values.clear();
    members.clear();
    if (values.capacity() > kKeepElements) std::vector<Json>().swap(values);
    if (members.capacity() > kKeepElements) std::vector<Member>().swap(members);
    if (scratch.capacity() > kKeepBytes) std::string().swap(scratch);
    for (Frame& frame : frames) {
      if (frame.slots.capacity() > kKeepElements) std::vector<std::uint32_t>().swap(frame.slots);
      if (frame.bytes.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(frame.bytes);
    }
    in_use = false;
  }
};

class Parser {
 public:
  // last_value_wins: a member given twice keeps its first place and takes its last value.
  Parser(std::string_view text, const ParseOptions& options, Stacks& stacks,
         bool last_value_wins = false)
      : last_value_wins_(last_value_wins),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        frames_(stacks.frames),
        values_(stacks.values),
        members_(stacks.members),
        scratch_(stacks.scratch) {}

  ~Parser() { free_without_allocating(root_); }  // what a refusal after the document left

  Json run() {
    try {
      value();
      while (depth_ != 0) step();
      if (skip_whitespace()) fail_ahead("trailing characters");
    } catch (const Fault& fault) {
      const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
      auto [line, column] = text_line_column(text, fault.index);
      throw ParseError(fault.cause ? std::string(fault.cause) : "duplicate field `" + key_ + "`",
                       line, column);
    }
    return std::move(root_);
  }

 private:
  // Where the framework points: just past a byte it consumed, or at the byte it peeked
  // (which, at the end of the text, is the end).
  [[noreturn, gnu::cold, gnu::noinline]] void fail_here(const char* cause) {
    throw Fault{cause, static_cast<std::size_t>(p_ - begin_)};
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_ahead(const char* cause) {
    const auto at = static_cast<std::size_t>(p_ - begin_);
    throw Fault{cause, std::min(static_cast<std::size_t>(end_ - begin_), at + 1)};
  }

  bool at_end() const { return p_ == end_; }

  // Counts what the values read so far hold (held.hpp) against the parse's bound, as
  // held_bytes() counts the value made.
  [[gnu::always_inline]] void hold(std::size_t bytes) {
    held_ += bytes;
    if (options_.max_held_bytes != 0 && held_ > options_.max_held_bytes) [[unlikely]]
      fail_here("document too large to hold");
  }

  // True when a byte follows the blanks.
  [[gnu::always_inline]] bool skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ != end_;
  }

  // A finished value goes to the member whose key came last, to the open array, or is the
  // document itself.
  template <class V>
  [[gnu::always_inline]] void put(V&& value) {
    if (depth_ != 0 && frames_[depth_ - 1].packing) [[unlikely]]
      unpack(frames_[depth_ - 1]);
    hold(sizeof(Json));
    if (depth_ == 0) {
      root_ = Json(std::forward<V>(value));
    } else if (frames_[depth_ - 1].object) {
      members_.back().second = Json(std::forward<V>(value));
    } else {
      if (values_.size() == values_.capacity()) [[unlikely]]
        grow_stack(values_, values_.size() + 1, kCharsPerValue);
      values_.emplace_back(std::forward<V>(value));
    }
  }

  // Room on a stack of waiting elements (values_, members_) for `needed` of them, the
  // innermost container's stack: doubled while small. Once large, the stack is given at once
  // the room the rest of that container needs, found by a look over its text (stack_need.hpp):
  // doubling a large stack held its old block, the new one and the room never used together,
  // half again the value at the refusal of a flat array or object, and an outermost array takes
  // the block as it is. Never past what the rest of the text can still bring (each element
  // takes `chars_each` characters at least) nor, under a budget, past what the budget can still
  // hold (each element holds a node or a member at least): room beyond those is never used.
  static constexpr std::size_t kCharsPerValue = 2;   // "0,"
  static constexpr std::size_t kCharsPerMember = 5;  // "":0,
  template <class Stack>
  [[gnu::cold, gnu::noinline]] void grow_stack(Stack& stack, std::size_t needed,
                                               std::size_t chars_each) {
    constexpr std::size_t unit = sizeof(typename Stack::value_type);
    const std::size_t doubled = std::max({needed, 2 * stack.capacity(), std::size_t{16}});
    std::size_t most = needed + static_cast<std::size_t>(end_ - p_) / chars_each + 1;
    const std::size_t budget = options_.max_held_bytes;
    const std::size_t budget_left = held_ < budget ? budget - held_ : 0;
    if (budget != 0) most = std::min(most, needed + budget_left / unit);
    std::size_t room = std::min(doubled, most);
    constexpr bool kMembers = std::is_same_v<Stack, std::vector<Member>>;
    const char*& sized_to = kMembers ? members_sized_to_ : values_sized_to_;
    if (doubled * unit >= kSizedFrom && p_ >= sized_to) {
      std::array<OpenContainer, 256> open;
      const std::size_t count = std::min(depth_, open.size());
      std::size_t next_value = values_.size();
      std::size_t next_member = members_.size();
      for (std::size_t i = count; i-- > 0;) {
        const Frame& frame = frames_[i];
        std::size_t& next = frame.object ? next_member : next_value;
        open[i] = {frame.object, frame.packing,
                   frame.packing ? frame.bytes.size() : next - frame.start};
        next = frame.start;
      }
      const StackNeed need = stack_need(p_, end_, open.data(), count, kMembers, stack.size(),
                                        options_.pack_bytes,
                                        budget != 0 ? std::max<std::size_t>(budget_left, 1) : 0,
                                        options_.max_depth - depth_);
      sized_to = std::max(need.until, p_ + 1);
      room = std::min(most, needed + (kMembers ? need.members : need.values));
      Frame& frame = frames_[depth_ - 1];
      if (frame.object) frame.expected = members_.size() - frame.start + need.own + 1;
    }
    stack.reserve(std::max(room, needed));
  }

  // The size of a stack's block past which it is given its room at once: small beside a
  // budget (its old block is copied once), large enough that most documents are never looked
  // over twice. The same with a budget or without, so that a value read under one is the value
  // read without it, block for block.
  static constexpr std::size_t kSizedFrom = std::size_t{1} << 20;

  // The packed bytes of an array that turns out to hold something else become nodes, as they
  // would have been without packing. The stack grows as pushes grow it (an exact reserve would
  // copy the whole stack for each such array: quadratic in a document of many).
  [[gnu::cold, gnu::noinline]] void unpack(Frame& frame) {
    frame.packing = false;
    if (frame.bytes.empty()) return;
    hold(frame.bytes.size() * held::kNode);
    const std::size_t needed = values_.size() + frame.bytes.size() + 1;
    if (needed > values_.capacity()) grow_stack(values_, needed, kCharsPerValue);
    for (std::uint8_t byte : frame.bytes) values_.emplace_back(std::uint64_t{byte});
    frame.bytes.clear();
  }

  // Room for the bytes of a packing array: doubled while small; the first array of the
  // document to grow large takes room for as many as the rest of the text can hold (each takes
  // two characters at least) at once, so that the one large file or picture a request carries
  // is never copied to grow (the pages not written cost nothing). Later large arrays double, so
  // a document of many never holds a rest of the text's room for each.
  static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;
  // Under a budget, never past the bytes it can still hold: a packed array holds at least its
  // bytes, so one that needs more is refused here rather than at its end.
  [[gnu::cold, gnu::noinline]] void grow_bytes(std::vector<std::uint8_t>& bytes) {
    std::size_t room = std::max<std::size_t>(2 * bytes.capacity(), 16);
    if (room >= kLargeBytes && !took_rest_of_text_) {
      room = std::max(room, bytes.size() + static_cast<std::size_t>(end_ - p_) / 2 + 1);
      took_rest_of_text_ = true;
    }
    if (const std::size_t budget = options_.max_held_bytes; budget != 0) {
      const std::size_t left = held_ < budget ? budget - held_ : 0;
      if (bytes.size() >= left) fail_here("document too large to hold");
      room = std::min(room, left);
    }
    bytes.reserve(room);
  }

  // A non-negative integer: a byte goes to the bytes of a packing array.
  [[gnu::always_inline]] void put_unsigned(std::uint64_t magnitude) {
    if (magnitude < 256 && depth_ != 0) {
      Frame& frame = frames_[depth_ - 1];
      if (frame.packing) {
        if (frame.bytes.size() == frame.bytes.capacity()) [[unlikely]]
          grow_bytes(frame.bytes);
        frame.bytes.push_back(static_cast<std::uint8_t>(magnitude));
        return;
      }
    }
    put(magnitude);
  }

  void value() {
    if (!skip_whitespace()) fail_ahead("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        ++p_;
        ident("ull");
        return put(nullptr);
      case 't':
        ++p_;
        ident("rue");
        return put(true);
      case 'f':
        ++p_;
        ident("alse");
        return put(false);
      case '"': {
        ++p_;
        Json text(Json::value_t::string);
        string(text.get_ref<std::string&>());
        hold(held::string_heap(text.get_ref<const std::string&>().size()));
        return put(std::move(text));
      }
      case '[':
        return open(false);
      case '{':
        return open(true);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        fail_ahead("expected value");
    }
  }

  void open(bool object) {
    if (depth_ >= options_.max_depth) fail_ahead("recursion limit exceeded");
    // A container inside a packing array is an element of another kind.
    if (depth_ != 0 && frames_[depth_ - 1].packing) unpack(frames_[depth_ - 1]);
    ++p_;
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].reset(object, object ? members_.size() : values_.size(),
                            options_.pack_bytes);
  }

  void close() {
    Frame& frame = frames_[--depth_];
    if (frame.object) {
      const std::size_t count = members_.size() - frame.start;
      hold(held::container_heap(count, count, held::kMember));
      Json object(Json::value_t::object);
      auto& target = object.get_ref<Json::object_t&>();
      target.reserve(members_.size() - frame.start);
      for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
           it != members_.end(); ++it)
        target.emplace_back(std::move(it->first), std::move(it->second));
      members_.resize(frame.start);
      let_go_of_room(members_, count);
      put(std::move(object));
    } else if (frame.packing && !frame.bytes.empty()) {
      // The bytes' block is handed to the value as it is; the frame starts its next one empty.
      // A large block mostly unused (it took the rest of the text's room, and the array ended
      // early) is cut to its bytes first, a copy of what is used.
      if (frame.bytes.capacity() > kLargeBytes && frame.bytes.capacity() / 2 > frame.bytes.size())
        frame.bytes.shrink_to_fit();
      hold(held::packed_heap(frame.bytes.capacity()));
      put(Json::binary(std::move(frame.bytes), kPackedBytesSubtype));
      frame.bytes = {};
    } else {
      const std::size_t count = values_.size() - frame.start;
      Json array(Json::value_t::array);
      auto& target = array.get_ref<Json::array_t&>();
      if (frame.start == 0 && values_.size() > Stacks::kKeepElements) {
        // A large outermost array takes the stack's block as it is: no second copy of it.
        hold(held::container_heap(count, values_.capacity(), held::kNode));
        target.swap(values_);
      } else {
        hold(held::container_heap(count, count, held::kNode));
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.start);
        target.reserve(values_.size() - frame.start);
        target.insert(target.end(), std::make_move_iterator(first),
                      std::make_move_iterator(values_.end()));
        values_.resize(frame.start);
        let_go_of_room(values_, count);
      }
      put(std::move(array));
    }
  }

  // A large container's `count` elements copied out of a stack leave their room unused while
  // the rest of the document is read (counted nowhere): a block mostly empty is cut to what
  // still waits, a copy of less than the container just made. Not when the room is the one the
  // container around it was given for all its text (grow_stack): that one is used again.
  template <class Stack>
  void let_go_of_room(Stack& stack, std::size_t count) {
    constexpr std::size_t kLarge = std::size_t{1} << 16;
    if (count < kLarge || stack.capacity() < 2 * stack.size() + kLarge) return;
    const char* sized_to = std::is_same_v<Stack, std::vector<Member>> ? members_sized_to_
                                                                       : values_sized_to_;
    if (p_ < sized_to) return;
    stack.shrink_to_fit();
  }

  // One step inside the innermost open container: its end, or its next element or member.
  void step() {
    Frame& frame = frames_[depth_ - 1];
    const bool object = frame.object;
    if (frame.repeats != Frame::kNone) {
      members_[frame.start + frame.repeats].second = std::move(members_.back().second);
      members_.pop_back();
      frame.repeats = Frame::kNone;
    }
    const char end = object ? '}' : ']';
    if (!skip_whitespace())
      fail_ahead(object ? "EOF while parsing an object" : "EOF while parsing a list");
    char c = *p_;
    if (c == end) {
      ++p_;
      return close();
    }
    if (frame.first) {
      frame.first = false;
      if (object && c != '"') fail_ahead("key must be a string");
    } else if (c == ',') {
      ++p_;
      if (!skip_whitespace()) fail_ahead("EOF while parsing a value");
      c = *p_;
      if (c == end) fail_ahead("trailing comma");
      if (object && c != '"') fail_ahead("key must be a string");
    } else {
      fail_ahead(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    if (!object) return value();
    ++p_;  // the key's opening quote
    std::string key;
    string(key);
    // The member's place in its object's block and its key's text; its value's node is
    // counted with the value.
    hold(held::kMember - held::kNode + held::text_heap(key.size()));
    if (!options_.keep_duplicates) {
      if (const std::size_t earlier = frame.seen(members_, key); earlier != Frame::kNone) {
        if (!last_value_wins_) {
          key_ = std::move(key);
          fail_here(nullptr);
        }
        frame.repeats = earlier;
      }
    }
    if (members_.size() == members_.capacity()) [[unlikely]]
      grow_stack(members_, members_.size() + 1, kCharsPerMember);
    members_.emplace_back(std::move(key), nullptr);
    if (!skip_whitespace()) fail_ahead("EOF while parsing an object");
    if (*p_ != ':') fail_ahead("expected `:`");
    ++p_;
    value();
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (*p_++ != expected) fail_here("expected ident");
    }
  }

  void number() {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (at_end()) fail_here("EOF while parsing a value");
    const char c = *p_++;
    std::uint64_t magnitude = 0;
    bool fits = true;  // the integer part fits in 64 bits
    if (c == '0') {
      if (!at_end() && is_digit(*p_)) fail_ahead("invalid number");
    } else if (is_digit(c)) {
      magnitude = static_cast<std::uint64_t>(c - '0');
      while (!at_end() && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_++ - '0');
        fits = fits && !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
               !__builtin_add_overflow(magnitude, digit, &magnitude);
      }
    } else {
      fail_here("invalid number");
    }
    bool integral = true;
    if (!at_end() && *p_ == '.') {
      integral = false;
      ++p_;
      const char* const digits = p_;
      while (!at_end() && is_digit(*p_)) ++p_;
      if (p_ == digits) fail_ahead(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (at_end()) fail_here("EOF while parsing a value");
      if (!is_digit(*p_++)) fail_here("invalid number");
      while (!at_end() && is_digit(*p_)) ++p_;
    }
    if (integral && fits) {
      // Non-negative integers are unsigned; "-0" is the float -0.0, as the framework reads it.
      if (!negative) return put_unsigned(magnitude);
      if (magnitude == 0) return put(-0.0);
      if (magnitude <= std::uint64_t{1} << 63) return put(static_cast<std::int64_t>(0 - magnitude));
    }
    double value = 0;
    if (std::from_chars(start, p_, value).ec == std::errc::result_out_of_range) {
      if (overflows_double(std::string_view(start, static_cast<std::size_t>(p_ - start))))
        fail_here("number out of range");
      value = negative ? -0.0 : 0.0;
    }
    put(value);
  }

  // A string after its opening quote, into out. A fault in the text of the string (bytes that
  // are not UTF-8) is reported once all of the string is read, as the framework did.
  void string(std::string& out) {
    const char* run = p_;
    bool well_formed = true;
    bool escaped = false;
    for (;;) {
      // Plain ASCII eight bytes at a time, then byte by byte to the end of the run.
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        const std::uint64_t marks = run_end_marks(word);
        if (marks == 0) {
          p_ += 8;
          continue;
        }
        p_ += std::countr_zero(marks) / 8;
        break;
      }
      while (!at_end()) {
        const std::uint8_t kind = kStringClass[static_cast<unsigned char>(*p_)];
        if (kind == kPlain) {
          ++p_;
        } else if (kind == kHigh) {
          const std::size_t length = utf8_sequence(p_, end_);
          well_formed = well_formed && length != 0;
          p_ += length != 0 ? length : 1;
        } else {
          break;
        }
        if (end_ - p_ >= 8) {
          std::uint64_t word;
          std::memcpy(&word, p_, 8);
          if (run_end_marks(word) == 0) {
            p_ += 8;
            continue;
          }
        }
      }
      if (at_end()) fail_here("EOF while parsing a string");
      const char c = *p_++;
      if (c == '"') {
        if (!well_formed) fail_here("invalid unicode code point");
        if (!escaped) {
          out.assign(run, static_cast<std::size_t>(p_ - 1 - run));
        } else {
          scratch_.append(run, static_cast<std::size_t>(p_ - 1 - run));
          out.assign(scratch_);
        }
        return;
      }
      if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escaped) {
        escaped = true;
        scratch_.clear();
      }
      scratch_.append(run, static_cast<std::size_t>(p_ - 1 - run));
      escape();
      run = p_;
    }
  }

  void escape() {
    if (at_end()) fail_here("EOF while parsing a string");
    const char c = *p_++;
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (at_end()) fail_here("EOF while parsing a string");
            // A leading half without its trailing half is a lone surrogate, named so.
            if (*p_++ != expected) fail_here("lone leading surrogate in hex escape");
          }
          const unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, code);
        return;
      }
      default:
        fail_here("invalid escape");
    }
    scratch_ += plain;
  }

  // Four hex digits, read as a block: too few left is an unfinished string.
  unsigned hex4() {
    if (end_ - p_ < 4) {
      p_ = end_;
      fail_here("EOF while parsing a string");
    }
    unsigned code = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(p_[k]);
      ok = ok && digit >= 0;
      code = code * 16 + static_cast<unsigned>(std::max(digit, 0));
    }
    p_ += 4;
    if (!ok) fail_here("invalid escape");
    return code;
  }

  const bool last_value_wins_;
  const char* const begin_;
  const char* p_;
  const char* const end_;
  const ParseOptions& options_;
  Json root_;
  std::vector<Frame>& frames_;
  std::size_t depth_ = 0;
  std::size_t held_ = 0;  // what the nodes read so far hold (hold())
  bool took_rest_of_text_ = false;  // an array of bytes took the rest of the text's room
  // Where the room a look ahead gave each stack ends (grow_stack): no stack is looked at again
  // before, nor cut to what it holds.
  const char* values_sized_to_ = nullptr;
  const char* members_sized_to_ = nullptr;
  std::vector<Json>& values_;
  std::vector<Member>& members_;
  std::string& scratch_;
  std::string key_;  // the key given twice, for the message
};

}  // namespace

namespace {

Json run_parser(std::string_view text, const ParseOptions& options, bool last_value_wins) {
  thread_local Stacks stacks;
  if (stacks.in_use) {  // not reached: nothing a parse calls parses again
    Stacks own;
    return Parser(text, options, own, last_value_wins).run();
  }
  stacks.in_use = true;
  struct Release {
    Stacks& stacks;
    ~Release() { stacks.release(); }
  } release{stacks};
  return Parser(text, options, stacks, last_value_wins).run();
}

}  // namespace

// Depth first from the last element: a container whose last element has elements of its own
// gives that element's slot the way back up (the container above it) and is itself the way
// back up while that element is emptied; a leaf or an empty container frees nothing but
// itself. Moves of nodes never allocate.
void free_without_allocating(Json& value) noexcept {
  if (value.is_null()) return;
  if (!has_children(value)) {
    value = nullptr;
    return;
  }
  Json current(std::move(value));
  Json up;  // null at the top
  for (;;) {
    if (has_children(current)) {
      Json& last = last_child(current);
      if (!has_children(last)) {
        drop_last_child(current);
        continue;
      }
      Json child(std::move(last));
      last = std::move(up);
      up = std::move(current);
      current = std::move(child);
      continue;
    }
    if (up.is_null()) return;
    current = std::move(up);
    up = std::move(last_child(current));
    drop_last_child(current);
  }
}

namespace detail {

void free_children(Json::array_t& elements) noexcept {
  for (Json& element : elements)
    if (has_children(element)) free_without_allocating(element);
}

void free_children(Json::object_t& members) noexcept {
  for (auto& member : members)
    if (has_children(member.second)) free_without_allocating(member.second);
}

}  // namespace detail

Json parse(std::string_view text, const ParseOptions& options) {
  return run_parser(text, options, false);
}

// The parser keeps the first place and the last value as it reads, finding a key given twice
// as it does to refuse one.
Json parse_last_value_wins(std::string_view text) { return run_parser(text, ParseOptions{}, true); }

Json parse_last_value_wins(std::string_view text, const ParseOptions& options) {
  ParseOptions own = options;
  own.keep_duplicates = false;
  return run_parser(text, own, true);
}

}  // namespace halcyra::json
