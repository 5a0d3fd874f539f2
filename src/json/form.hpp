// A form: a JSON value whose members a body reads by the keys of a record. Read leniently
// (`Form<R>`), a member counts only when it reads as its field's type: a member of another
// JSON type (a number where text is read, a fraction or a number out of range where an integer
// is), a key the record lacks, and every member of a value that is not an object are absent;
// nothing is refused. Read typed (`TypedForm<R>`), every member of the record is read with its
// field's type, as the argument reader reads a top-level argument: absent or null is absent, a
// member of another type refuses the form with its key before the text ("`port`: invalid
// type: string \"3306x\", expected i64"), and so does a value that is not an object (null, a
// text, a list); keys the record lacks are ignored. A command whose form says what is stored
// or changed reads it typed, so a call never answers success for a member it dropped. Members
// are found by find_member. `ferrowind commands NAME` describes a form as its record
// (`described_as`), so what is printed is what the body reads:
//
//   struct UpdateFields { std::optional<std::string> name; std::optional<std::int64_t> status; };
//   HALCYRA_RECORD(..., "UpdateFields", field("name", &T::name, kSkipNone), ...);
//   table.bind("update_x", ipc::reads<json::TypedForm<UpdateFields>>("updateData"), ...);
//
// A field whose member may also be given in another shape reads it with a decoder of its own
// that fails with DecodeError for what does not count (Given<T> below keeps whether the key
// was there at all, and reads its value leniently in either form).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::json {

enum class FormReading { lenient, typed };

template <class R, FormReading reading = FormReading::lenient>
struct Form {
  using described_as = R;
  R value;
};

template <class R>
using TypedForm = Form<R, FormReading::typed>;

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

template <class R, FormReading reading>
struct Decoder<Form<R, reading>> {
  static Form<R, reading> decode(const Json& value) {
    Form<R, reading> form;
    if (!value.is_object()) {
      if constexpr (reading == FormReading::typed)
        fail_invalid_type(value, "struct " + std::string(RecordTraits<R>::name));
      return form;
    }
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
      record.*(field.member) = decode_member<M>(*member);
    } catch (const DecodeError& error) {
      if constexpr (reading == FormReading::typed) {
        DecodeError named("`" + std::string(field.key) + "`: " + error.what());
        for (const DecodeError::Place& place : error.places())
          named.add_place(*place.value, place.key);
        if (error.places().empty()) named.add_place(*member);
        throw named;
      }
    }
  }
};

template <class R, FormReading reading>
struct Encoder<Form<R, reading>> {
  static Json encode(const Form<R, reading>& form) { return Encoder<R>::encode(form.value); }
};

}  // namespace halcyra::json
