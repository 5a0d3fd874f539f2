// The one JSON layer of the back end: the value type, the reader and the writer.
//
// The value keeps object members in insertion order and keeps signed, unsigned and
// floating-point numbers apart. The reader refuses what the front end's framework refused
// (a byte-order mark, trailing characters, nesting of 128 levels or more) and can keep a member
// given twice so that record readers can refuse it with their own message. The writer is
// ours because results must be byte-exact: shortest round-trip floats with ".0" on integral
// values and a plain exponent (96.0, 1e16, 1e-7), "/" unescaped, UTF-8 written as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

// The library tears an array or an object down by first moving its elements into a vector it
// allocates: a throw inside a destructor, which ends the process when memory is short (a
// refused document, a failed call), and a second copy of a large container's nodes besides.
// Every value of ours is torn down in place instead (json::detail::free_children, below). The
// teardown is declared here, straight after the library, so that no use of the value meets
// the library's own.
template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t);

namespace halcyra::json {

using Json = nlohmann::ordered_json;

// A document that could not be read. what() is the framework's text: the cause followed by
// " at line L column C" (both 1-based; the column counts bytes). As in the framework, a fault
// met at the very start of a line reports column 0: "EOF while parsing a value at line 1
// column 0" for an empty document. The causes are the framework's: "expected value",
// "trailing comma", "duplicate field `x`", "recursion limit exceeded", and so on.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string cause, std::size_t line, std::size_t column);
  const std::string& cause() const { return cause_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string cause_;
  std::size_t line_;
  std::size_t column_;
};

struct ParseOptions {
  // Keep every occurrence of a member given twice (record readers refuse it later with
  // "duplicate field `x`"). When false, a member given twice makes the whole parse fail.
  bool keep_duplicates = false;
  // Arrays and objects may nest this deep; one more level is "recursion limit exceeded".
  std::size_t max_depth = 127;  // levels of nesting allowed; one more is refused
  // What the values read may hold in memory, counted as they are read in the unit of held.hpp:
  // each node, each string's heap, each array's and object's block, each member's key, each
  // packed array's container and bytes (held_bytes() of the value read, at most): past it the
  // parse is refused ("document too large to hold") before more is held. 0: no bound.
  std::size_t max_held_bytes = 0;
  // Keep an array whose elements are all integers 0-255 as one packed value of bytes (see
  // kPackedBytesSubtype), one byte per element instead of a node; an array that turns out to
  // hold anything else is read as nodes, as without it.
  bool pack_bytes = false;
};

// Reads one JSON document: no byte-order mark, nothing but blanks after it. Throws ParseError.
Json parse(std::string_view text, const ParseOptions& options = {});

// Frees value's whole tree, leaving null, without allocating and without recursion: each
// container is emptied in place, the way back up kept in the containers' own slots. Every
// value's teardown goes through it (see the top of this file), so a value is simply let go.
void free_without_allocating(Json& value) noexcept;

namespace detail {
// Frees the trees below a container's elements and members in place (free_without_allocating),
// leaving leaves for the container's own teardown.
void free_children(Json::array_t& elements) noexcept;
void free_children(Json::object_t& members) noexcept;
}  // namespace detail


// Compact form: no blanks, members in stored order.
std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// Pretty form: two blanks per level, "[]" and "{}" when empty, no final line feed.
std::string dump_pretty(const Json& value);

// Appends a JSON string literal for text (quotes included) with the exact escapes.
void write_string(std::string& out, std::string_view text);

// The shortest text that reads back to the same double, laid out as our writer lays out
// numbers: 96.0, 0.1, 1e16, 1e-7, -0.0. Non-finite values give "null".
std::string format_f64(double value);
void write_f64(std::string& out, double value);

// The same two at a raw cursor, for writers that keep their own buffer: each writes at `at`
// and returns the end of what it wrote. write_string_at needs string_room(text.size()) bytes
// of room at `at`, write_f64_at kF64Room; only the returned end counts.
constexpr std::size_t string_room(std::size_t bytes) { return 6 * bytes + 12; }
char* write_string_at(char* at, std::string_view text);
inline constexpr std::size_t kF64Room = 48;
char* write_f64_at(char* at, double value);

// A value whose compact JSON text is already written, for large results produced straight
// from their source: the writers copy the text as it stands (also inside dump_pretty), so the
// caller must hand well-formed JSON. Held as bytes of a subtype of its own; readers of the
// value see bytes, not the value the text denotes.
inline constexpr std::uint64_t kRawJsonSubtype = 0x4a534f4e;  // "JSON"
Json raw_json(std::string_view text);
// Takes the bytes over without a copy.
Json raw_json(std::vector<std::uint8_t>&& text);
// The text of a raw value (empty for any other value).
std::string_view raw_json_text(const Json& value);
bool is_raw_json(const Json& value);

// An array of numbers 0-255 as the reader packs it (ParseOptions::pack_bytes): bytes of a
// subtype of their own, one a number. The writers write it as the array it stands for, the
// decoders read it as that array (a std::vector<std::uint8_t> copies the bytes at once), and
// unpacked() gives the array itself for code that walks a value or compares it.
inline constexpr std::uint64_t kPackedBytesSubtype = 0x4a534f42;  // "JSOB"
bool is_packed_bytes(const Json& value);
// Whether the value is or holds a packed array.
bool holds_packed(const Json& value);
// What the code that makes nodes of packed arrays (or copies a value whole) may make of one
// value outside an ExpansionRoom: what 512 MiB holds; past it DecodeError "document too large
// to hold", as the parse refused such an array before it was packed. kMostUnpackedValues is
// the same as nodes.
inline constexpr std::size_t kMostExpandedBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMostUnpackedValues = kMostExpandedBytes / sizeof(Json);

// What a value holds in memory, counted as the reader counts it (held.hpp): a document read
// with max_held_bytes of at least this is not refused for what it holds.
std::size_t held_bytes(const Json& value);
// What a copy of the value holds with each packed array made the array it stands for.
std::size_t unpacked_held_bytes(const Json& value);

// What code expanding values (unpacked(), the decoders that make nodes of a packed array or
// copy a value whole) may still make on this thread while the room lives: the budget less what
// the document already holds (held_bytes(), counted at the first expansion) and what earlier
// expansions of the same document took (`spent`, which the room adds to). Past it DecodeError
// "document too large to hold", before anything is made. Rooms nest; the innermost counts.
// Without one, each expansion of packed arrays is bounded by kMostExpandedBytes alone.
struct ExpansionSpent {
  std::size_t bytes = 0;                          // taken by earlier expansions
  std::size_t document = static_cast<std::size_t>(-1);  // held_bytes() of it, once counted
};
class ExpansionRoom {
 public:
  ExpansionRoom(const Json& document, std::size_t budget, ExpansionSpent& spent);
  ~ExpansionRoom();
  ExpansionRoom(const ExpansionRoom&) = delete;
  ExpansionRoom& operator=(const ExpansionRoom&) = delete;

  // Takes `bytes` of the room, or throws DecodeError when they are not left.
  void take(std::size_t bytes);
  // The innermost room of this thread, or none.
  static ExpansionRoom* current();

 private:
  const Json& document_;
  std::size_t budget_;
  ExpansionSpent& spent_;
  ExpansionRoom* outer_;
};
// What a plain copy of the value would make (copies are counted inside a room only) and what
// making nodes of packed arrays makes (counted always): taken from the current room, or
// checked against kMostExpandedBytes. Throws DecodeError "document too large to hold".
void take_for_copy(std::size_t bytes);
void take_for_unpacking(std::size_t bytes);

// The value with each packed array made the array of numbers it stands for, made in one pass
// (no copy of the value first), what it makes taken from the room before it is made: the
// packed arrays' nodes always, a copy of the rest inside a room.
Json unpacked(const Json& value);
Json unpacked(Json&& value);
// The bytes of a packed array, given up without a copy (the value is left empty).
std::vector<std::uint8_t> take_packed_bytes(Json& value);

// Members looked up by key; with duplicates kept, the first occurrence is found.
const Json* find_member(const Json& object, std::string_view key);

}  // namespace halcyra::json

// The teardown declared above: a container's trees are freed in place first, so that the
// library's teardown of the container itself only meets leaves; strings and bytes as the
// library frees them.
template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  auto release = [](auto* payload) {
    using Payload = std::remove_pointer_t<decltype(payload)>;
    std::allocator<Payload> alloc;
    std::allocator_traits<std::allocator<Payload>>::destroy(alloc, payload);
    std::allocator_traits<std::allocator<Payload>>::deallocate(alloc, payload, 1);
  };
  switch (t) {
    case value_t::object:
      if (object == nullptr) return;
      halcyra::json::detail::free_children(*object);
      release(object);
      return;
    case value_t::array:
      if (array == nullptr) return;
      halcyra::json::detail::free_children(*array);
      release(array);
      return;
    case value_t::string:
      if (string != nullptr) release(string);
      return;
    case value_t::binary:
      if (binary != nullptr) release(binary);
      return;
    default:
      return;
  }
}
