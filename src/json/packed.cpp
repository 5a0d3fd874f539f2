// Arrays of bytes held packed (ParseOptions::pack_bytes) and made arrays again for code that
// walks values node by node.
#include <cstdint>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::json {

bool is_packed_bytes(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kPackedBytesSubtype;
}

bool holds_packed(const Json& value) {
  if (value.is_binary()) return is_packed_bytes(value);
  if (value.is_array()) {
    for (const Json& element : value.get_ref<const Json::array_t&>())
      if (holds_packed(element)) return true;
  } else if (value.is_object()) {
    for (const auto& member : value.get_ref<const Json::object_t&>())
      if (holds_packed(member.second)) return true;
  }
  return false;
}

namespace {

Json packed_as_array(const Json& value) {
  if (value.get_binary().size() > kMostUnpackedValues)
    throw DecodeError("document too large to hold");
  Json out(Json::value_t::array);
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(value.get_binary().size());
  for (std::uint8_t byte : value.get_binary()) elements.emplace_back(std::uint64_t{byte});
  return out;
}

void unpack_in_place(Json& value) {
  if (is_packed_bytes(value)) {
    value = packed_as_array(value);
  } else if (value.is_array()) {
    for (Json& element : value.get_ref<Json::array_t&>()) unpack_in_place(element);
  } else if (value.is_object()) {
    for (auto& member : value.get_ref<Json::object_t&>()) unpack_in_place(member.second);
  }
}

}  // namespace

Json unpacked(const Json& value) {
  if (is_packed_bytes(value)) return packed_as_array(value);
  if (!holds_packed(value)) return value;
  Json out = value;
  unpack_in_place(out);
  return out;
}

Json unpacked(Json&& value) {
  unpack_in_place(value);
  return std::move(value);
}

std::vector<std::uint8_t> take_packed_bytes(Json& value) {
  if (!is_packed_bytes(value)) return {};
  return std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
}

}  // namespace halcyra::json
