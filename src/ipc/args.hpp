// Reading a command's named arguments from the request payload, with the framework's exact
// argument messages: "invalid args `KEY` for command `NAME`: CAUSE".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/errors.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::ipc {

// The request body: a JSON value (normally an object of arguments) or raw bytes.
struct Payload {
  json::Json value = json::Json::object();
  bool is_bytes = false;
  std::string bytes;
  // What the commands reading these arguments made of them (copies, packed arrays made nodes),
  // counted with what the value holds against kArgumentsHeldBytes (Args::get).
  mutable json::ExpansionSpent expanded{};

  static Payload from_json(json::Json v) {
    Payload payload;
    payload.value = std::move(v);
    return payload;
  }
  static Payload from_bytes(std::string b) {
    Payload payload;
    payload.value = nullptr;
    payload.is_bytes = true;
    payload.bytes = std::move(b);
    return payload;
  }
};

// The JSON text of a request's arguments, read as the front end's framework read it: a member
// written twice keeps its first place and its last value, at every level, so that no record
// meets a key twice. Every way in (the bridge, the command line, the windows) reads it here.
// An array of numbers 0-255 (a file or a picture sent as a typed array) is held packed, one
// byte a number (json::ParseOptions::pack_bytes), and a command that reads it as bytes takes
// that block over. Everything the value holds is counted as it is read, in the one unit of
// json/held.hpp (a node, a string's heap, a packed array's container and bytes, with the
// allocator's rounding), and so is whatever a command makes of it (a copy, packed arrays made
// nodes: Args::get): past kArgumentsHeldBytes in all the request is refused ("document too
// large to hold") before more is held. So a text the bridge takes (kMaxBodyBytes in
// program/bridge.hpp, 512 MiB) of strings or of bytes is read whole; one of more than about
// 32M other values is refused. Throws json::ParseError.
inline constexpr std::size_t kArgumentsHeldBytes = json::kMostExpandedBytes;
json::Json parse_arguments(std::string_view text);

std::string argument_error_text(std::string_view key, std::string_view command,
                                std::string_view cause);

class Args {
  template <class>
  using KeyFor = std::string_view;

 public:
  // Arguments of a request the command may use up: an argument of bytes is handed over (see
  // get()) rather than copied.
  Args(std::string_view command, Payload& payload)
      : command_(command), payload_(payload), owned_(&payload) {}
  // Arguments only read: an argument of bytes is copied.
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  std::string_view command() const { return command_; }
  const Payload& payload() const { return payload_; }

  // A required argument. std::optional<T> makes it optional: an absent key and null give
  // none. Throws CommandError with the argument message. A std::vector<std::uint8_t> read
  // from an array the reader packed takes its bytes over without a copy, so such a key is
  // read once (a second read is a programming error, std::logic_error); every other type
  // reads a packed array as the array of numbers it stands for.
  template <class T>
  T get(std::string_view key) const {
    if (sealed_) refuse_undeclared(key);
    const json::Json* value = lookup(key);
    if (!value) {
      if constexpr (IsOptional<T>::value) return std::nullopt;
      else
        refuse_missing(key);
    }
    if constexpr (IsBytes<T>::value) {
      if (json::is_packed_bytes(*value)) return take_bytes(key, *value);
    }
    try {
      // A decoder of a type's own is handed the array a packed value stands for; what any
      // decoder makes of the value is taken from what the arguments may still hold.
      const json::ExpansionRoom room(payload_.value, kArgumentsHeldBytes, payload_.expanded);
      return json::decode<T>(*value);
    } catch (const json::DecodeError& e) {
      fail(key, e.what());
    }
  }

  // Several arguments, read one after the other in the order of the keys, so a missing or
  // ill-typed argument is reported under the first key that fails:
  //   auto [id, left] = call.args.read<std::string, std::string>("id", "leftId");
  // Two get() calls as arguments of one call expression are read in an unspecified order;
  // use this (or one statement per key) instead. scripts/check-arg-reads refuses the former.
  template <class... Ts>
  std::tuple<Ts...> read(KeyFor<Ts>... keys) const {
    // The elements of a braced list are evaluated left to right.
    return std::tuple<Ts...>{get<Ts>(keys)...};
  }

  // For a key declared optional that the handler needs in some cases only (one mode of
  // several): the value, or the refusal a missing required key gets.
  //   std::string target = call.args.need("target", target_if_any);
  template <class T>
  T need(std::string_view key, std::optional<T> value) const {
    if (!value) refuse_missing(key);
    return std::move(*value);
  }
  [[noreturn]] void refuse_missing(std::string_view key) const;

  // The argument as it was read, packed arrays packed, for a command that only writes it out
  // (an event's payload: the writer writes a packed array as the array): nothing copied or
  // made nodes of. None when absent.
  const json::Json* value_as_read(std::string_view key) const {
    if (sealed_) refuse_undeclared(key);
    return lookup(key);
  }

  // The raw bytes of a bytes payload, for commands that take one.
  const std::string* bytes() const { return payload_.is_bytes ? &payload_.bytes : nullptr; }

  // The same arguments for a handler whose keys the framework read from its declaration
  // (ipc::reads): get() on them throws std::logic_error, so every key it reads is declared.
  Args sealed() const {
    Args copy = *this;
    copy.sealed_ = true;
    return copy;
  }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <class T>
  using IsBytes = std::bool_constant<std::is_same_v<T, std::vector<std::uint8_t>> ||
                                     std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>>;

  // The bytes of a packed argument: handed over when the payload is ours to use up, else
  // copied.
  std::vector<std::uint8_t> take_bytes(std::string_view key, const json::Json& value) const;

  // The member for key; throws for a bytes payload. A value built in code may repeat a
  // top-level key: the last one counts, as for a text read by parse_arguments.
  const json::Json* lookup(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& cause) const;
  [[noreturn]] void refuse_undeclared(std::string_view key) const;

  std::string_view command_;
  const Payload& payload_;
  Payload* owned_ = nullptr;  // the same payload, when its bytes may be handed over
  bool sealed_ = false;
};

}  // namespace halcyra::ipc
