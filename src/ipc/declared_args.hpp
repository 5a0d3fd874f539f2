// A command's arguments declared where it is bound, as the one source of what it reads: the
// framework reads the declared keys with their types (Args::read) and hands the values to the
// handler, and `ferrowind commands NAME` prints the same declaration, so what is printed is
// what is read:
//
//   table.bind("db_client_delete_backup", ipc::reads<std::int64_t>("backupId"),
//              [](ipc::Call& call, std::int64_t id) { ... });
//
// A declared handler reads no key of its own: Args::get on its call throws std::logic_error.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/args.hpp"
#include "ipc/path_arguments.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::ipc {

// The JSON shape of one argument, or of a member inside one.
struct ArgShape {
  std::string key;                // the key; "[]" for an array's elements, "{}" for a map's values
  bool required = true;           // false: may be absent (or null)
  std::string type;               // string, path, boolean, integer, number, array, object, any
  std::string detail;             // i32, f64, a record's name, an enum's names; may be empty
  std::vector<ArgShape> members;  // a record's fields, an array's or a map's element
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {
  using Element = T;
};

// A type read by a decoder of its own that takes the shape of another (a stricter reader of a
// record) says so with `using described_as = Other;`, and is described as that.
template <class T>
concept DescribedAs = requires { typename T::described_as; };

// `open` holds the records being described around this one, so a record that holds itself
// (a tree) is named again rather than described without end.
template <class T>
ArgShape shape_of(std::string key, bool required, std::vector<std::string_view>& open) {
  ArgShape shape{std::move(key), required, "any", {}, {}};
  if constexpr (IsOptional<T>::value) {
    return shape_of<typename IsOptional<T>::Inner>(std::move(shape.key), false, open);
  } else if constexpr (DescribedAs<T>) {
    return shape_of<typename T::described_as>(std::move(shape.key), required, open);
  } else if constexpr (std::is_same_v<T, Path>) {
    shape.type = "path";  // a string that holds no NUL
  } else if constexpr (std::is_same_v<T, std::string>) {
    shape.type = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    shape.type = "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    shape.type = "integer";
    shape.detail = std::string(json::integer_type_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    shape.type = "number";
    shape.detail = sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (std::is_same_v<T, json::Json>) {
    shape.detail = "any JSON value";
  } else if constexpr (IsVector<T>::value) {
    shape.type = "array";
    shape.members.push_back(shape_of<typename IsVector<T>::Element>("[]", true, open));
  } else if constexpr (IsMap<T>::value) {
    shape.type = "object";
    shape.detail = "map";
    shape.members.push_back(shape_of<typename IsMap<T>::Element>("{}", true, open));
  } else if constexpr (json::NamedEnum<T>) {
    shape.type = "string";
    shape.detail = "one of";
    for (const auto& [name, value] : json::EnumTraits<T>::variants) {
      (void)value;
      shape.detail += shape.detail == "one of" ? " " : ", ";
      shape.detail += name;
    }
  } else if constexpr (json::Record<T>) {
    shape.type = "object";
    const std::string_view name = json::RecordTraits<T>::name;
    shape.detail = std::string(name);
    for (std::string_view around : open)
      if (around == name) {
        shape.detail += " (as above)";
        return shape;
      }
    open.push_back(name);
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using M = std::decay_t<decltype(std::declval<T&>().*(field.member))>;
                bool needed = !(field.flags & json::kDefault) && !IsOptional<M>::value;
                shape.members.push_back(shape_of<M>(std::string(field.key), needed, open));
              }(),
              ...);
        },
        json::RecordTraits<T>::fields);
    open.pop_back();
  } else {
    shape.detail = "read by its own decoder";
  }
  return shape;
}

// What a handler is handed for a declared argument: a Path as the string it is, in an optional
// or a list too, so a handler takes its paths as it takes any text.
template <class T>
T&& handed(T& value) {
  return std::move(value);
}
inline std::string&& handed(Path& value) {
  return std::move(static_cast<std::string&>(value));
}
inline std::vector<std::string> handed(std::vector<Path>& value) {
  std::vector<std::string> out;
  out.reserve(value.size());
  for (Path& path : value) out.push_back(std::move(static_cast<std::string&>(path)));
  return out;
}
inline std::optional<std::string> handed(std::optional<Path>& value) {
  if (!value) return std::nullopt;
  return handed(*value);
}
inline std::optional<std::vector<std::string>> handed(std::optional<std::vector<Path>>& value) {
  if (!value) return std::nullopt;
  return handed(*value);
}

}  // namespace detail

// The keys a command reads, with their types, in the order they are read.
template <class... Ts>
class Reads {
 public:
  explicit Reads(std::array<std::string_view, sizeof...(Ts)> keys) : keys_(keys) {}

  // Reads every key as Args::read does: in order, a missing or ill-typed one refused by name.
  std::tuple<Ts...> from(const Args& args) const {
    return from(args, std::index_sequence_for<Ts...>());
  }

  std::vector<ArgShape> describe() const { return describe(std::index_sequence_for<Ts...>()); }

 private:
  template <std::size_t... I>
  std::tuple<Ts...> from(const Args& args, std::index_sequence<I...>) const {
    return args.read<Ts...>(keys_[I]...);
  }
  template <std::size_t... I>
  std::vector<ArgShape> describe(std::index_sequence<I...>) const {
    std::vector<std::string_view> open;
    (void)open;  // a command without arguments describes none
    return {detail::shape_of<Ts>(std::string(keys_[I]), !detail::IsOptional<Ts>::value,
                                 open)...};
  }

  std::array<std::string_view, sizeof...(Ts)> keys_;
};

template <class T>
using KeyOf = std::string_view;

// ipc::reads<std::int64_t, std::optional<std::string>>("id", "note"); ipc::reads<>() for none.
template <class... Ts>
Reads<Ts...> reads(KeyOf<Ts>... keys) {
  return Reads<Ts...>({keys...});
}

}  // namespace halcyra::ipc
