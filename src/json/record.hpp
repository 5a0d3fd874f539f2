// Typed reading and writing of JSON values with the framework's exact messages.
//
// Reading a value into a C++ type fails with DecodeError whose text is what the front end's
// framework reported: "invalid type: string \"1\", expected i32", "invalid value: integer
// `-1`, expected u32", "missing field `x`", "duplicate field `x`", "invalid length 2,
// expected struct RpaNode with 7 elements". Records are plain structs that declare their
// JSON fields once, in declaration order, with HALCYRA_RECORD right after the struct's
// namespace closes (at global scope):
//
//   namespace halcyra::geometry {
//   struct Point { int32_t x; std::optional<std::string> label; };
//   }
//   HALCYRA_RECORD(halcyra::geometry::Point, "Point",
//                  field("x", &T::x), field("label", &T::label, kSkipNone));
//
// The quoted name is the one the messages give ("struct Point"). A record is read from an
// object (unknown members ignored, a member given twice refused, optional fields absent or
// null) or from an array listing the fields in order, and written as an object in field
// order. Enums without data are read and written by name (EnumTraits). Every reply, payload
// and stored JSON document of a fixed shape is such a record; JSON built member by member is
// kept for documents whose keys are data.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace halcyra::json {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // Where in the value being read the fault was found, innermost first: the value at fault
  // (with `key`, the key of the member that holds it), then each record around it. A reader of
  // text (decode_text) names the first of them that lies in its document.
  struct Place {
    const Json* value;
    bool key;
  };
  void add_place(const Json& value, bool key = false) { places_.push_back({&value, key}); }
  const std::vector<Place>& places() const { return places_; }

 private:
  std::vector<Place> places_;
};

// How a value shows in "invalid type: ..., expected ..." texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_unexpected(const Json& value);
// Text shown the way the framework's messages show strings: quoted, with \" \\ \n \r \t \0
// escaped and \u{hex} for control characters, combining marks and other unprintable ones.
std::string debug_quoted(std::string_view text);
[[noreturn]] void fail_invalid_type(const Json& value, std::string_view expected);
[[noreturn]] void fail_integer_out_of_range(const Json& value, std::string_view expected);
// "invalid value: <value as above>, expected <expected>"
[[noreturn]] void fail_invalid_value(const Json& value, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_duplicate_field(std::string_view key);
// The same, placed at the key of the member given again (whose value is `member`).
[[noreturn]] void fail_duplicate_field(std::string_view key, const Json& member);
[[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void fail_unknown_variant(std::string_view found,
                                       const std::vector<std::string_view>& variants);
// The same, placed at the value that named it.
[[noreturn]] void fail_unknown_variant(std::string_view found,
                                       const std::vector<std::string_view>& variants,
                                       const Json& value);

template <class T, class Enable = void>
struct Decoder;  // static T decode(const Json&)

// Whether T's decoder reads a packed array of bytes (json.hpp, kPackedBytesSubtype) as the
// array it stands for: the scalars, strings, enums, records, lists, maps and Json do. A type
// with a decoder of its own is handed the array itself (unpacked, at the cost of the nodes).
template <class T>
struct ReadsPacked;
// Reads T from value, through the array a packed value stands for where T needs one. Every
// decoder reads its elements and members through it.
template <class T>
T decode_member(const Json& value);

template <class T>
T decode(const Json& value) {
  return decode_member<T>(value);
}

// Reads T from one JSON document of text. A fault of the text fails with the ParseError of
// parse(); a value that does not fit T with the DecodeError of decode<T>, its text followed by
// " at line L column C" as ParseError counts them: the last byte of the value at fault, the
// closing bracket of an object lacking a field or an array of the wrong length, the closing
// quote of a key given twice. Members given twice are kept for the record to refuse.
[[noreturn]] void fail_in_text(const DecodeError& error, const Json& document,
                               std::string_view text);

template <class T>
T decode_text(std::string_view text, const ParseOptions& options = {.keep_duplicates = true}) {
  const Json document = parse(text, options);
  try {
    return Decoder<T>::decode(document);
  } catch (const DecodeError& error) {
    fail_in_text(error, document, text);
  }
}

// The chain of keys from the document's root to the place of the fault, outermost first (an
// array element by its position in decimal); for a key given twice, the chain to the object
// that holds it. Empty when the fault is the document's own or lies outside it.
std::vector<std::string> fault_key_chain(const DecodeError& error, const Json& document);

// A DecodeError whose text is that of error preceded by its key chain joined with "." and
// ": " ("files.a.size: invalid value: integer `-1`, expected u64"), or alone at the root.
[[noreturn]] void fail_naming_keys(const DecodeError& error, const Json& document);

// Reads T from a parsed document as decode does, naming the key chain in a failure's text (for
// peers who must find the fault in a body they sent).
template <class T>
T decode_naming_keys(const Json& document) {
  try {
    return Decoder<T>::decode(document);
  } catch (const DecodeError& error) {
    fail_naming_keys(error, document);
  }
}

template <class T, class Enable = void>
struct Encoder;  // static Json encode(const T&)


template <class T>
Json encode(const T& value) {
  return Encoder<T>::encode(value);
}

// ---- scalars -------------------------------------------------------------------------

// A packed array of bytes is handed over as the array it stands for.
template <>
struct Decoder<Json> {
  static Json decode(const Json& value) { return unpacked(value); }
};

template <>
struct Decoder<std::string> {
  static std::string decode(const Json& value) {
    if (!value.is_string()) fail_invalid_type(value, "a string");
    return value.get_ref<const std::string&>();
  }
};

template <>
struct Decoder<bool> {
  static bool decode(const Json& value) {
    if (!value.is_boolean()) fail_invalid_type(value, "a boolean");
    return value.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Json& value) {
    constexpr std::string_view name = integer_type_name<T>();
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail_integer_out_of_range(value, name);
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) fail_integer_out_of_range(value, name);
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          fail_integer_out_of_range(value, name);
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          fail_integer_out_of_range(value, name);
      }
      return static_cast<T>(v);
    }
    fail_invalid_type(value, name);
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T decode(const Json& value) {
    if (!value.is_number()) fail_invalid_type(value, sizeof(T) == 4 ? "f32" : "f64");
    return value.get<T>();
  }
};

// An absent member and null both give none; other values are read as T.
template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return decode_member<T>(value);
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Json& value) {
    if (is_packed_bytes(value)) {
      const auto& bytes = value.get_binary();
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        return std::vector<T>(bytes.begin(), bytes.end());
      } else {
        // Counted as nodes, as the parse counted such an array before it was packed.
        try {
          take_for_unpacking(bytes.size() * std::max(sizeof(T), sizeof(Json)));
        } catch (DecodeError& refused) {
          refused.add_place(value);
          throw;
        }
        std::vector<T> out;
        out.reserve(bytes.size());
        for (std::uint8_t byte : bytes) {
          const Json element(std::uint64_t{byte});
          try {
            out.push_back(decode_member<T>(element));
          } catch (const DecodeError& error) {
            DecodeError placed(error.what());  // placed at the array, which outlives the element
            placed.add_place(value);
            throw placed;
          }
        }
        return out;
      }
    }
    if (!value.is_array()) fail_invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(decode_member<T>(element));
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Json& value) {
    if (!value.is_object()) fail_invalid_type(value, "a map");
    std::map<std::string, T> out;
    for (auto it = value.begin(); it != value.end(); ++it)
      out.insert_or_assign(it.key(), decode_member<T>(it.value()));
    return out;
  }
};

template <>
struct Encoder<Json> {
  static Json encode(const Json& value) { return value; }
};

template <class T>
struct Encoder<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static Json encode(T value) { return Json(value); }
};

template <>
struct Encoder<std::string> {
  static Json encode(const std::string& value) { return Json(value); }
};

template <class T>
struct Encoder<std::optional<T>> {
  static Json encode(const std::optional<T>& value) {
    return value ? Encoder<T>::encode(*value) : Json(nullptr);
  }
};

template <class T>
struct Encoder<std::vector<T>> {
  static Json encode(const std::vector<T>& value) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(Encoder<T>::encode(element));
    return out;
  }
};

template <class T>
struct Encoder<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& value) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (const auto& [key, element] : value) {
      Json encoded = Encoder<T>::encode(element);
      members.emplace_back(key, std::move(encoded));
    }
    return out;
  }
};

// ---- enums ---------------------------------------------------------------------------
//
// Enums without data are written as their variant's name, and read from it (or from a map
// with that name as its only key and null as its value, as the framework also accepted):
//
//   enum class Mode { kFast, kSlow };
//   template <> struct halcyra::json::EnumTraits<Mode> {
//     static constexpr std::array<std::pair<std::string_view, Mode>, 2> variants{
//         {{"fast", Mode::kFast}, {"slow", Mode::kSlow}}};
//   };

template <class T>
struct EnumTraits;  // variants, see above

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires {
  EnumTraits<T>::variants;
};

template <NamedEnum T>
struct Decoder<T> {
  static T decode(const Json& value) {
    std::string_view name;
    const Json* payload = nullptr;
    if (value.is_string()) {
      name = value.get_ref<const std::string&>();
    } else if (value.is_object()) {
      if (value.size() != 1) fail_invalid_value(value, "map with a single key");
      name = value.begin().key();
      payload = &value.begin().value();
    } else {
      fail_invalid_type(value, "string or map");
    }
    for (const auto& [variant, result] : EnumTraits<T>::variants) {
      if (variant != name) continue;
      if (payload && !payload->is_null()) fail_invalid_type(*payload, "unit");
      return result;
    }
    std::vector<std::string_view> names;
    for (const auto& variant : EnumTraits<T>::variants) names.push_back(variant.first);
    fail_unknown_variant(name, names, value);
  }
};

template <NamedEnum T>
struct Encoder<T> {
  static Json encode(T value) {
    for (const auto& [variant, of] : EnumTraits<T>::variants)
      if (of == value) return Json(variant);
    throw std::invalid_argument("enum value without a variant name");
  }
};

// ---- records -------------------------------------------------------------------------

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1,   // a missing member (or array element) takes the member's default value
  kSkipNone = 2,  // an absent optional is left out when writing instead of written as null
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = kRequired) {
  return Field<C, M>{key, member, flags};
}

template <class T>
struct RecordTraits;  // name and fields, see the top of this file

template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::fields)>>;
}

template <class T>
std::string struct_expectation() {
  return "struct " + std::string(RecordTraits<T>::name);
}

template <class T, std::size_t... I>
void decode_field_at(T& out, std::size_t index, const Json& value, std::index_sequence<I...>) {
  constexpr auto& fields = RecordTraits<T>::fields;
  (void)((index == I
              ? (out.*(std::get<I>(fields).member) =
                     decode_member<std::decay_t<decltype(out.*(std::get<I>(fields).member))>>(
                         value),
                 true)
              : false) ||
         ...);
}

// A missing member: optional fields are none, defaulted fields keep their default,
// the rest fail with "missing field `key`".
template <class T, std::size_t I>
void check_missing(const std::array<bool, field_count<T>()>& seen) {
  constexpr auto& f = std::get<I>(RecordTraits<T>::fields);
  using M = std::decay_t<decltype(std::declval<T&>().*(f.member))>;
  if (seen[I] || (f.flags & kDefault) || IsOptional<M>::value) return;
  fail_missing_field(f.key);
}

template <class T, std::size_t... I>
T decode_record_members(const Json& value, std::index_sequence<I...> seq) {
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t n = sizeof...(I);
  constexpr std::array<std::string_view, n> keys{std::get<I>(fields).key...};
  T out{};
  if (value.is_object()) {
    std::array<bool, n> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] != key) continue;
        if (seen[i]) fail_duplicate_field(keys[i], it.value());
        seen[i] = true;
        decode_field_at(out, i, it.value(), seq);
        break;
      }
    }
    (check_missing<T, I>(seen), ...);
    return out;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    auto take = [&](std::size_t i, unsigned flags) {
      if (i < length) {
        decode_field_at(out, i, value[i], seq);
      } else if (!(flags & kDefault)) {
        fail_invalid_length(i, struct_expectation<T>() + " with " + std::to_string(n) +
                                   (n == 1 ? " element" : " elements"));
      }
    };
    (take(I, std::get<I>(fields).flags), ...);
    if (length > n) fail_invalid_length(length, "fewer elements in array");
    return out;
  }
  fail_invalid_type(value, struct_expectation<T>());
}

template <class T, std::size_t... I>
T decode_record(const Json& value, std::index_sequence<I...> seq) {
  if (is_packed_bytes(value)) {
    // Read from the array it stands for; a fault is placed at the packed value.
    const Json array = unpacked(value);
    try {
      return decode_record_members<T>(array, seq);
    } catch (const DecodeError& error) {
      DecodeError placed(error.what());
      placed.add_place(value);
      throw placed;
    }
  }
  try {
    return decode_record_members<T>(value, seq);
  } catch (DecodeError& error) {
    // A fault without a place of its own (a missing field, a wrong length) is the record's.
    error.add_place(value);
    throw;
  }
}

template <class T, std::size_t... I>
Json encode_record(const T& value, std::index_sequence<I...>) {
  constexpr auto& fields = RecordTraits<T>::fields;
  Json out = Json::object();
  // Appended in field order: the keys are distinct, so the map's own insert (which searches
  // every earlier key) has nothing to find.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(sizeof...(I));
  auto put = [&](const auto& f) {
    const auto& member = value.*(f.member);
    using M = std::decay_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      if ((f.flags & kSkipNone) && !member) return;
    }
    Json encoded = Encoder<M>::encode(member);
    members.emplace_back(std::string(f.key), std::move(encoded));
  };
  (put(std::get<I>(fields)), ...);
  return out;
}

}  // namespace detail

template <Record T>
struct Decoder<T> {
  static T decode(const Json& value) {
    return detail::decode_record<T>(value, std::make_index_sequence<detail::field_count<T>()>{});
  }
};

template <Record T>
struct Encoder<T> {
  static Json encode(const T& value) {
    return detail::encode_record(value, std::make_index_sequence<detail::field_count<T>()>{});
  }
};

// ---- packed arrays ------------------------------------------------------------------

template <class T>
struct ReadsPacked
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Json> || NamedEnum<T> || Record<T>> {};
template <class T>
struct ReadsPacked<std::optional<T>> : ReadsPacked<T> {};
template <class T>
struct ReadsPacked<std::vector<T>> : std::true_type {};
template <class T>
struct ReadsPacked<std::map<std::string, T>> : std::true_type {};

template <class T>
T decode_member(const Json& value) {
  if constexpr (!ReadsPacked<T>::value) {
    if (holds_packed(value)) [[unlikely]] {
      const Json array = unpacked(value);
      try {
        return Decoder<T>::decode(array);
      } catch (const DecodeError& error) {
        DecodeError placed(error.what());  // placed at the value, which outlives the array
        placed.add_place(value);
        throw placed;
      }
    }
  }
  return Decoder<T>::decode(value);
}

}  // namespace halcyra::json

// Declares the JSON record of Type (see the top of this file). Within the field list, T names
// Type and field, kDefault and kSkipNone are in scope.
#define HALCYRA_RECORD(Type, Name, ...)                          \
  template <>                                                    \
  struct halcyra::json::RecordTraits<Type> {                     \
    using T = Type;                                              \
    static constexpr std::string_view name = Name;               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
