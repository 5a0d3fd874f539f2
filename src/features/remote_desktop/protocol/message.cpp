#include "features/remote_desktop/protocol/message.hpp"

#include <array>
#include <utility>

namespace halcyra::json {

remote_desktop::Usize Decoder<remote_desktop::Usize>::decode(const Json& value) {
  if (value.is_number_unsigned()) return {value.get<std::uint64_t>()};
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) fail_integer_out_of_range(value, "usize");
    return {static_cast<std::uint64_t>(v)};
  }
  fail_invalid_type(value, "usize");
}

}  // namespace halcyra::json

namespace halcyra::remote_desktop {
namespace {

using Reader = DesktopMessage (*)(const json::Json&);

template <std::size_t... I>
constexpr auto make_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, DesktopMessage>::kTag...};
}

template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{+[](const json::Json& payload) -> DesktopMessage {
    return json::decode<std::variant_alternative_t<I, DesktopMessage>>(payload);
  }...};
}

constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<DesktopMessage>>{};
constexpr auto kTags = make_tags(kIndices);
constexpr auto kReaders = make_readers(kIndices);

}  // namespace

std::string_view message_tag(const DesktopMessage& message) { return kTags[message.index()]; }

std::string encode_message(const DesktopMessage& message) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  json::write_string(out, message_tag(message));
  std::visit(
      [&](const auto& payload) {
        json::Json fields = json::encode(payload);
        for (auto it = fields.begin(); it != fields.end(); ++it) {
          out += ',';
          json::write_string(out, it.key());
          out += ':';
          json::dump_to(out, it.value());
        }
      },
      message);
  out += '}';
  return out;
}

DesktopMessage parse_message(std::string_view body) {
  json::ParseOptions options;
  options.keep_duplicates = true;
  json::Json value = json::parse(body, options);
  if (!value.is_object())
    json::fail_invalid_type(value, "internally tagged enum DesktopMessage");
  const json::Json* type = nullptr;
  json::Json payload = json::Json::object();
  auto& members = payload.get_ref<json::Json::object_t&>();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "type") {
      if (type) json::fail_duplicate_field("type");
      type = &it.value();
    } else {
      members.emplace_back(it.key(), it.value());
    }
  }
  if (!type) json::fail_missing_field("type");
  if (!type->is_string()) json::fail_invalid_type(*type, "variant identifier");
  const auto& tag = type->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return kReaders[i](payload);
  json::fail_unknown_variant(tag, std::vector<std::string_view>(kTags.begin(), kTags.end()));
}

}  // namespace halcyra::remote_desktop
