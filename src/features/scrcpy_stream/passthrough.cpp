#include "features/scrcpy_stream/passthrough.hpp"

#include <atomic>
#include <memory>

#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "util/base64.hpp"

namespace halcyra::scrcpy_stream {

namespace {

int nal_type(std::string_view unit) { return static_cast<unsigned char>(unit[0]) & 0x1F; }

void put_u16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

template <class Payload>
void emit_record(app::App& app, const char* name, const Payload& payload) {
  try {
    app.events().emit_text(name, json::dump(json::encode(payload)));
  } catch (...) {
  }
}

}  // namespace

std::vector<std::string_view> split_nal_units(std::string_view b) {
  std::vector<std::size_t> starts;  // where each unit begins
  std::vector<std::size_t> codes;   // where its start code begins
  const std::size_t n = b.size();
  std::size_t p = 0;
  while (p + 2 < n) {
    if (b[p] == 0 && b[p + 1] == 0) {
      std::size_t length = 0;
      if (b[p + 2] == 1)
        length = 3;
      else if (b[p + 2] == 0 && p + 3 < n && b[p + 3] == 1)
        length = 4;
      if (length && p + length < n) {
        codes.push_back(p);
        starts.push_back(p + length);
        p += length;
        continue;
      }
    }
    ++p;
  }
  std::vector<std::string_view> units;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < codes.size() ? codes[i + 1] : n;
    if (end > starts[i]) units.push_back(b.substr(starts[i], end - starts[i]));
  }
  return units;
}

std::string avc_codec_string(std::string_view sps) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "avc1.";
  for (int i = 1; i <= 3; ++i) {
    auto c = static_cast<unsigned char>(sps[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string avc_decoder_config(std::string_view sps, std::string_view pps) {
  std::string out(1, '\x01');
  out.append(sps.substr(1, 3));
  out += '\xFF';
  out += '\xE1';
  put_u16(out, sps.size());
  out.append(sps);
  out += '\x01';
  put_u16(out, pps.size());
  out.append(pps);
  return out;
}

std::string nal_units_to_avcc(const std::vector<std::string_view>& units) {
  std::string out;
  for (auto unit : units) {
    const int type = nal_type(unit);
    if (type == 7 || type == 8 || type == 9) continue;
    const auto size = static_cast<std::uint32_t>(unit.size());
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((size >> shift) & 0xFF));
    out.append(unit);
  }
  return out;
}

std::uint64_t PtsRebaser::next(std::uint64_t raw) {
  std::uint64_t relative = 0;
  if (!started_ || raw < base_)
    base_ = raw;
  else
    relative = raw - base_;
  const std::uint64_t pts = started_ ? std::max(relative, last_ + 1) : relative;
  started_ = true;
  last_ = pts;
  return pts;
}

std::optional<std::string> video_passthrough_loop(app::App& app, int fd, const std::string& scid,
                                                  std::atomic<bool>& packet_sent) {
  std::size_t nal_length_size = 4;
  std::string pending;
  std::string sps;
  std::string pps;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PtsRebaser pts;
  return for_each_video_packet(fd, [&](VideoPacket& packet) -> std::optional<std::string> {
    if (packet.session_header) {
      width = packet.width;
      height = packet.height;
      return std::nullopt;
    }
    std::string annexb = prepare_annexb(packet, true, nal_length_size);
    if (annexb.empty()) return std::nullopt;
    const auto units = split_nal_units(annexb);
    bool replaced = false;
    for (auto unit : units) {
      const int type = nal_type(unit);
      if (type == 8 && unit != pps) {
        pps.assign(unit);
        replaced = true;
      } else if (type == 7 && unit != sps) {
        sps.assign(unit);
        replaced = true;
      }
    }
    if (replaced && !sps.empty() && !pps.empty() && sps.size() >= 4)
      emit_record(app, "scrcpy:video-config",
                  VideoConfigPayload{scid, avc_codec_string(sps),
                                     util::base64_encode(avc_decoder_config(sps, pps)), width,
                                     height});
    if (packet.config) {
      recorder_set_video_config(app, scid, annexb);
      pending = std::move(annexb);
      return std::nullopt;
    }
    bool slice = false;
    bool idr = false;
    for (auto unit : units) {
      const int type = nal_type(unit);
      slice = slice || type == 1 || type == 5;
      idr = idr || type == 5;
    }
    if (!slice) return std::nullopt;
    if (!pending.empty()) recorder_push_video(app, scid, pending);
    recorder_push_video(app, scid, annexb);
    const std::string avcc = nal_units_to_avcc(units);
    if (avcc.empty()) {
      pending.clear();
      return std::nullopt;
    }
    VideoPacketPayload payload{scid, packet.key_frame || idr, pts.next(packet.device_time),
                               util::base64_encode(avcc), width, height};
    packet_sent = true;
    emit_record(app, "scrcpy:video-packet", payload);
    pending.clear();
    return std::nullopt;
  });
}

std::optional<std::string> video_passthrough(app::App& app, int fd, const std::string& scid) {
  auto packet_sent = std::make_shared<std::atomic<bool>>(false);
  auto& threads = StreamThreads::of(app);
  threads.start(scid, -1, [&app, &threads, scid, packet_sent] {
    if (threads.wait_for_stop(scid, kPictureWatchdog)) return;
    if (!*packet_sent) emit_video_error(app, scid, "没有收到 H.264 画面");
  });
  return video_passthrough_loop(app, fd, scid, *packet_sent);
}

}  // namespace halcyra::scrcpy_stream
