// A form: a JSON value whose members a body reads by the keys of a record, each one counting
// only when it reads as its field's type. A member of another JSON type (a number where text
// is read, a fraction or a number out of range where an integer is), a key the record lacks,
// and every member of a value that is not an object are absent; nothing is refused (members
// are found by find_member). `ferrowind commands NAME` describes a form as its record
// (`described_as`), so what is printed is what the body reads:
//
//   struct UpdateFields { std::optional<std::string> name; std::optional<std::int64_t> status; };
//   HALCYRA_RECORD(..., "UpdateFields", field("name", &T::name, kSkipNone), ...);
//   table.bind("update_x", ipc::reads<json::Form<UpdateFields>>("updateData"), ...);
//
// A field whose member may also be given in another shape reads it with a decoder of its own
// that fails with DecodeError for what does not count (Given<T> below keeps whether the key
// was there at all).
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::json {

template <class R>
struct Form {
  using described_as = R;
  R value;
};

// A member whose presence counts of itself: `given` when the key is there (null included),
// `value` its reading as T when it reads, none otherwise. Described as an optional T.
template <class T>
struct Given {
  using described_as = std::optional<T>;
  bool given = false;
  std::optional<T> value;
};

template <class T>
struct Decoder<Given<T>> {
  static Given<T> decode(const Json& member) {
    Given<T> out;
    out.given = true;
    try {
      out.value = decode_member<T>(member);
    } catch (const DecodeError&) {
    }
    return out;
  }
};

template <class R>
struct Decoder<Form<R>> {
  static Form<R> decode(const Json& value) {
    Form<R> form;
    if (!value.is_object()) return form;
    std::apply([&](const auto&... field) { (read_member(form.value, value, field), ...); },
               RecordTraits<R>::fields);
    return form;
  }

 private:
  template <class F>
  static void read_member(R& record, const Json& object, const F& field) {
    const Json* member = find_member(object, field.key);
    if (!member) return;
    using M = std::decay_t<decltype(record.*(field.member))>;
    try {
      record.*(field.member) = Decoder<M>::decode(*member);
    } catch (const DecodeError&) {
    }
  }
};

template <class R>
struct Encoder<Form<R>> {
  static Json encode(const Form<R>& form) { return Encoder<R>::encode(form.value); }
};

}  // namespace halcyra::json
