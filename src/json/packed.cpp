// Arrays of bytes held packed (ParseOptions::pack_bytes) and made arrays again for code that
// walks values node by node, within the room of what the document may hold.
#include <cstdint>
#include <utility>
#include <vector>

#include "json/held.hpp"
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

// The heap below a node, packed arrays counted as they are or as the arrays they stand for.
template <bool kUnpacked>
std::size_t heap_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return held::string_heap(value.get_ref<const std::string&>().size());
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      std::size_t total = held::container_heap(elements.size(), elements.capacity(), held::kNode);
      for (const Json& element : elements) total += held::kNode + heap_of<kUnpacked>(element);
      return total;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      std::size_t total = held::container_heap(members.size(), members.capacity(), held::kMember);
      for (const auto& [key, member] : members)
        total += held::kMember + held::text_heap(key.size()) + heap_of<kUnpacked>(member);
      return total;
    }
    case Json::value_t::binary:
      if (kUnpacked && is_packed_bytes(value))
        return held::array_of_numbers_heap(value.get_binary().size());
      return held::packed_heap(value.get_binary().capacity());
    default:
      return 0;
  }
}

// What making nodes of the value's packed arrays makes.
std::size_t unpacking_bytes(const Json& value) {
  if (is_packed_bytes(value)) return held::array_of_numbers_heap(value.get_binary().size());
  std::size_t total = 0;
  if (value.is_array()) {
    for (const Json& element : value.get_ref<const Json::array_t&>())
      total += unpacking_bytes(element);
  } else if (value.is_object()) {
    for (const auto& member : value.get_ref<const Json::object_t&>())
      total += unpacking_bytes(member.second);
  }
  return total;
}

[[noreturn]] void refuse_to_hold() { throw DecodeError("document too large to hold"); }

thread_local ExpansionRoom* t_room = nullptr;

Json packed_as_array(const Json& value) {
  Json out(Json::value_t::array);
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(value.get_binary().size());
  for (std::uint8_t byte : value.get_binary()) elements.emplace_back(std::uint64_t{byte});
  return out;
}

// A copy of the value with its packed arrays made arrays, element by element.
Json copy_unpacked(const Json& value) {
  if (is_packed_bytes(value)) return packed_as_array(value);
  if (value.is_array()) {
    Json out(Json::value_t::array);
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const Json& element : value.get_ref<const Json::array_t&>())
      elements.push_back(copy_unpacked(element));
    return out;
  }
  if (value.is_object()) {
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
      members.emplace_back(key, copy_unpacked(member));
    return out;
  }
  return value;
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

std::size_t held_bytes(const Json& value) { return held::kNode + heap_of<false>(value); }

std::size_t unpacked_held_bytes(const Json& value) { return held::kNode + heap_of<true>(value); }

ExpansionRoom::ExpansionRoom(const Json& document, std::size_t budget, ExpansionSpent& spent)
    : document_(document), budget_(budget), spent_(spent), outer_(t_room) {
  t_room = this;
}

ExpansionRoom::~ExpansionRoom() { t_room = outer_; }

ExpansionRoom* ExpansionRoom::current() { return t_room; }

void ExpansionRoom::take(std::size_t bytes) {
  if (spent_.document == static_cast<std::size_t>(-1)) spent_.document = held_bytes(document_);
  const std::size_t held = spent_.document + spent_.bytes;
  if (held > budget_ || bytes > budget_ - held) refuse_to_hold();
  spent_.bytes += bytes;
}

void take_for_copy(std::size_t bytes) {
  if (t_room != nullptr) t_room->take(bytes);
}

void take_for_unpacking(std::size_t bytes) {
  if (t_room != nullptr) return t_room->take(bytes);
  if (bytes > kMostExpandedBytes) refuse_to_hold();
}

Json unpacked(const Json& value) {
  if (is_packed_bytes(value)) {
    take_for_unpacking(unpacked_held_bytes(value));
    return packed_as_array(value);
  }
  if (t_room == nullptr) {
    // Only the packed arrays' nodes are bounded here; a plain copy is the caller's to count.
    if (!holds_packed(value)) return value;
    take_for_unpacking(unpacking_bytes(value));
  } else {
    t_room->take(unpacked_held_bytes(value));
  }
  return copy_unpacked(value);
}

Json unpacked(Json&& value) {
  take_for_unpacking(unpacking_bytes(value));
  unpack_in_place(value);
  return std::move(value);
}

std::vector<std::uint8_t> take_packed_bytes(Json& value) {
  if (!is_packed_bytes(value)) return {};
  return std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
}

}  // namespace halcyra::json
