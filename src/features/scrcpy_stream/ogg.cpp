#include "features/scrcpy_stream/ogg.hpp"

#include <array>

namespace halcyra::scrcpy_stream {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string default_opus_head() {
  std::string h = "OpusHead";
  h.push_back(1);
  h.push_back(2);
  put_le(h, 0, 2);
  put_le(h, 48000, 4);
  put_le(h, 0, 2);
  h.push_back(0);
  return h;
}

std::string opus_tags() {
  std::string t = "OpusTags";
  put_le(t, 9, 4);
  t += "Ferrowind";
  put_le(t, 0, 4);
  return t;
}

}  // namespace

std::uint32_t ogg_crc(std::string_view bytes) {
  std::uint32_t crc = 0;
  for (unsigned char c : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) & 0xFF) ^ c];
  return crc;
}

std::string ogg_build_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t serial,
                           std::uint32_t sequence, std::string_view packet) {
  const std::size_t lacing = packet.size() / 255 + 1;
  std::string page = "OggS";
  page.push_back(0);
  page.push_back(static_cast<char>(header_type));
  put_le(page, granule, 8);
  put_le(page, serial, 4);
  put_le(page, sequence, 4);
  put_le(page, 0, 4);
  page.push_back(static_cast<char>(lacing));
  for (std::size_t i = 0; i + 1 < lacing; ++i) page.push_back(static_cast<char>(255));
  page.push_back(static_cast<char>(packet.size() % 255));
  page.append(packet);
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return page;
}

std::string ogg_opus_packet_to_pages(OggOpusWriter& w, bool is_config, std::string_view packet) {
  if (w.headers_written) {
    if (is_config || packet.empty()) return {};
    w.granule += 960;
    return ogg_build_page(0, w.granule, w.serial, w.sequence++, packet);
  }
  w.headers_written = true;
  const bool own_head = packet.size() > 7 && packet.substr(0, 8) == "OpusHead";
  std::string out = ogg_build_page(2, 0, w.serial, w.sequence,
                                   own_head ? std::string(packet) : default_opus_head());
  out += ogg_build_page(0, 0, w.serial, w.sequence + 1, opus_tags());
  w.sequence += 2;
  if (!is_config) {
    w.granule += 960;
    out += ogg_build_page(0, w.granule, w.serial, w.sequence++, packet);
  }
  return out;
}

std::string adts_wrap_aac(std::string_view packet) {
  const std::size_t f = packet.size() + 7;
  std::string out;
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xF1));
  out.push_back(static_cast<char>(0x4C));
  out.push_back(static_cast<char>(0x80 | ((f >> 11) & 3)));
  out.push_back(static_cast<char>((f >> 3) & 0xFF));
  out.push_back(static_cast<char>(((f & 7) << 5) | 0x1F));
  out.push_back(static_cast<char>(0xFC));
  out.append(packet);
  return out;
}

}  // namespace halcyra::scrcpy_stream
