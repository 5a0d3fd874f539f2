#include "features/scrcpy_stream/annexb.hpp"

#include <cstdint>

namespace halcyra::scrcpy_stream {

namespace {

constexpr std::string_view kStartCode("\x00\x00\x00\x01", 4);

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

bool starts_with_code(std::string_view bytes, std::size_t at) {
  auto rest = bytes.substr(at);
  if (rest.size() >= 4 && rest.substr(0, 4) == kStartCode) return true;
  return rest.size() >= 3 && rest.substr(0, 3) == std::string_view("\x00\x00\x01", 3);
}

// One parameter set at pos (16-bit length, then the set) appended with a start code.
bool read_parameter_set(std::string_view record, std::size_t& pos, std::string& out) {
  if (pos + 2 > record.size()) return false;
  std::size_t length = (std::size_t(byte_at(record, pos)) << 8) | byte_at(record, pos + 1);
  pos += 2;
  if (pos + length > record.size()) return false;
  out += kStartCode;
  out += record.substr(pos, length);
  pos += length;
  return true;
}

}  // namespace

bool length_prefixed_to_annexb(std::string_view payload, std::size_t n, std::string& out) {
  std::size_t field = n == 0 ? 1 : (n > 4 ? 4 : n);
  std::string result;
  std::size_t pos = 0;
  bool any = false;
  while (pos + field <= payload.size()) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < field; ++i) length = (length << 8) | byte_at(payload, pos + i);
    pos += field;
    if (length == 0 || length > payload.size() - pos) return false;
    if (byte_at(payload, pos) & 0x80) return false;
    result += kStartCode;
    result += payload.substr(pos, length);
    pos += length;
    any = true;
  }
  if (!any || pos != payload.size()) return false;
  out = std::move(result);
  return true;
}

std::string packet_to_annexb(std::string_view payload, std::size_t n) {
  if (payload.empty()) return {};
  if (starts_with_code(payload, 0)) return std::string(payload);
  if ((payload.size() >= 7 && payload.substr(4, 3) == std::string_view("\x00\x00\x01", 3)) ||
      (payload.size() >= 8 && payload.substr(4, 4) == kStartCode))
    return std::string(payload.substr(4));
  std::string out;
  if (length_prefixed_to_annexb(payload, n, out)) return out;
  if (n != 4 && length_prefixed_to_annexb(payload, 4, out)) return out;
  return {};
}

std::string avcc_config_to_annexb(std::string_view payload, std::size_t& n) {
  if (payload.size() < 7 || byte_at(payload, 0) != 1) return packet_to_annexb(payload, n);
  n = (byte_at(payload, 4) & 3) + 1;
  std::string out;
  std::size_t pos = 6;
  for (int i = 0, count = byte_at(payload, 5) & 31; i < count; ++i)
    if (!read_parameter_set(payload, pos, out)) break;
  if (pos < payload.size()) {
    int count = byte_at(payload, pos);
    ++pos;
    for (int i = 0; i < count; ++i)
      if (!read_parameter_set(payload, pos, out)) break;
  }
  if (!out.empty()) return out;
  return packet_to_annexb(payload, n);
}

}  // namespace halcyra::scrcpy_stream
