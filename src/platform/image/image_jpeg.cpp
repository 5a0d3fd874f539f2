// JPEG decoding through libjpeg-turbo: the picture is written straight into the caller's
// buffer, a few rows at a time, within the decode budget and the scan limit, looking at the
// caller's stop as it goes.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/jpeg_library.hpp"
#include "util/error.hpp"

#include <jerror.h>

namespace halcyra::platform {
namespace {

// libjpeg reports failures by calling error_exit, which must not return: it keeps the text and
// jumps back to the setjmp of decompress(), which holds no object that needs destroying.
struct Decoder {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX + 64] = {};
  const DecodeStop* stop = nullptr;
  bool cmyk = false;  // written as CMYK, made RGB afterwards
};

Decoder& decoder_of(j_common_ptr info) { return *static_cast<Decoder*>(info->client_data); }

[[noreturn]] void fail(Decoder& d, const char* text) {
  std::snprintf(d.text, sizeof d.text, "%s", text);
  std::longjmp(d.jump, 1);
}

[[noreturn]] void error_exit(j_common_ptr info) {
  Decoder& d = decoder_of(info);
  char message[JMSG_LENGTH_MAX] = {};
  info->err->format_message(info, message);
  fail(d, message);
}

// Warnings are passed over (a damaged scan decodes as libjpeg makes it), but a file that ends
// before its picture does is refused: the rest would be made up.
void emit_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
    fail(decoder_of(info), "the data is cut short (the file ends before the picture does)");
}

// Called at every row of every scan read, and at every rows read out.
void progress_monitor(j_common_ptr info) {
  Decoder& d = decoder_of(info);
  if (d.info.input_scan_number > kMaxJpegScans) {
    static const std::string text = "more than " + std::to_string(kMaxJpegScans) + " scans";
    fail(d, text.c_str());
  }
  if (d.stop && d.stop->requested()) fail(d, "stopped (the caller's time is up)");
}

// The channels libjpeg writes for the file and the channels asked for.
J_COLOR_SPACE output_space(const jpeg_decompress_struct& info, int channels) {
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    if (channels == 1) throw util::Error("JPEG decoding failed: a CMYK picture made grey");
    return JCS_CMYK;
  }
  if (channels == 0) return info.num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
  return channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_EXT_RGB : JCS_EXT_RGBA;
}

int channels_of(J_COLOR_SPACE space) {
  return space == JCS_GRAYSCALE ? 1 : space == JCS_EXT_RGB ? 3 : 4;
}

// What a frame header declares: the size, the components' sampling and whether the picture is
// coded in several scans (all of its coefficients then kept until the last).
struct Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::pair<int, int>> sampling;  // horizontal, vertical of each component
  bool whole = false;
};

// The frame header, read from the markers before libjpeg is given the bytes; none when the
// markers before it cannot be walked.
std::optional<Frame> read_frame(std::string_view b) {
  using image_bytes::be16;
  using image_bytes::byte_at;
  for (std::size_t at = 2; at + 4 <= b.size();) {
    if (byte_at(b, at) != 0xff) return std::nullopt;
    const std::uint32_t marker = byte_at(b, at + 1);
    if (marker == 0xff) {
      ++at;
      continue;
    }
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const std::size_t length = be16(b, at + 2);
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                     marker != 0xcc;
    if (sof && at + 10 <= b.size()) {
      Frame frame;
      frame.height = be16(b, at + 5);
      frame.width = be16(b, at + 7);
      const std::size_t count = byte_at(b, at + 9);
      for (std::size_t c = 0; c < count && at + 12 + c * 3 < b.size(); ++c) {
        const std::uint32_t factors = byte_at(b, at + 11 + c * 3);
        frame.sampling.emplace_back(std::max<int>(1, int(factors >> 4)),
                                    std::max<int>(1, int(factors & 15)));
      }
      frame.whole = marker == 0xc2 || marker == 0xc6 || marker == 0xca;
      return frame;
    }
    if (marker == 0xda || marker == 0xd9 || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// What the decode holds: the picture at `written` bytes a pixel, the coefficients of a picture
// of several scans (2 bytes each, by the components' blocks), and libjpeg's rows (an iMCU row
// of every component and the upsampled rows). Refuses what passes the budget, and bytes too
// few for the blocks of the picture.
void check_budget(const Frame& frame, int written, std::size_t file_size) {
  image_bytes::DecodeBudget budget("JPEG", frame.width, frame.height, std::uint64_t(written));
  int max_h = 1, max_v = 1;
  for (const auto& [h, v] : frame.sampling) {
    max_h = std::max(max_h, h);
    max_v = std::max(max_v, v);
  }
  const std::uint64_t mcus_wide = (std::uint64_t{frame.width} + 8 * max_h - 1) / (8 * max_h);
  const std::uint64_t mcus_high = (std::uint64_t{frame.height} + 8 * max_v - 1) / (8 * max_v);
  if (frame.whole)
    for (const auto& [h, v] : frame.sampling)
      budget.hold(mcus_wide * std::uint64_t(h) * mcus_high * std::uint64_t(v), 64 * 2);
  budget.hold(mcus_wide * 8 * max_h, std::uint64_t(frame.sampling.size()) * 8 * max_v * 3 + 16);
  budget.check();
  // Every block of the coarsest sampling (at most 4 × 4 to the finest) takes a bit.
  image_bytes::require_bytes("JPEG", file_size,
                             (std::uint64_t{frame.width} + 31) / 32 *
                                 ((std::uint64_t{frame.height} + 31) / 32) / 8);
}

// check_budget over the frame as libjpeg read it. Nothing here jumps, so the frame, which owns
// memory, is never skipped over by a jump out of libjpeg.
void check_header_budget(const jpeg_decompress_struct& info, bool whole, int written,
                         std::size_t file_size) {
  Frame frame{info.image_width, info.image_height, {}, whole};
  for (int c = 0; c < info.num_components; ++c)
    frame.sampling.emplace_back(info.comp_info[c].h_samp_factor, info.comp_info[c].v_samp_factor);
  check_budget(frame, written, file_size);
}

// Everything that may jump lives here, and owns nothing a jump would skip. `out` is sized before the first row and filled in place.
bool decompress(Decoder& d, std::string_view bytes, int channels, DecodedPixels& out) {
  if (setjmp(d.jump)) return false;
  HALCYRA_JPEG(jpeg_CreateDecompress)(&d.info, JPEG_LIB_VERSION, sizeof d.info);
  d.info.progress = &d.progress;
  HALCYRA_JPEG(jpeg_mem_src)(&d.info, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<unsigned long>(bytes.size()));
  HALCYRA_JPEG(jpeg_read_header)(&d.info, TRUE);
  const J_COLOR_SPACE space = output_space(d.info, channels);
  d.cmyk = space == JCS_CMYK;
  const int written = channels_of(space);
  // Counted again as libjpeg read the header: a baseline file may still be of several scans.
  const bool whole = d.info.progressive_mode || HALCYRA_JPEG(jpeg_has_multiple_scans)(&d.info);
  check_header_budget(d.info, whole, written, bytes.size());
  // libjpeg's own allocations stop there too (its large buffers have no backing store).
  d.info.mem->max_memory_to_use =
      static_cast<long>(kDecodeBudgetBytes - std::uint64_t{d.info.image_width} *
                                                 d.info.image_height * std::uint64_t(written));
  d.info.out_color_space = space;
  d.info.dct_method = JDCT_ISLOW;
  HALCYRA_JPEG(jpeg_start_decompress)(&d.info);
  const std::size_t row = std::size_t{d.info.output_width} * std::size_t(written);
  out.width = d.info.output_width;
  out.height = d.info.output_height;
  out.channels = written;
  out.pixels.resize(row * d.info.output_height);
  auto read = HALCYRA_JPEG(jpeg_read_scanlines);
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW rows[4];
    for (int i = 0; i < 4; ++i)
      rows[i] = reinterpret_cast<JSAMPROW>(
          out.pixels.data() +
          row * std::min<std::size_t>(d.info.output_scanline + i, d.info.output_height - 1));
    read(&d.info, rows, 4);
    progress_monitor(reinterpret_cast<j_common_ptr>(&d.info));
  }
  return true;
}

// Adobe's CMYK (stored inverted, as Photoshop writes it) made RGB, or RGBA when asked.
void cmyk_to_rgb(DecodedPixels& image, int channels) {
  const std::size_t count = std::size_t{image.width} * image.height;
  const int keep = channels == 4 ? 4 : 3;  // grey of CMYK is refused before the decode
  auto* p = reinterpret_cast<unsigned char*>(image.pixels.data());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned k = p[i * 4 + 3];
    unsigned char rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<unsigned char>((p[i * 4 + c] * k + 127) / 255);
    std::memcpy(p + i * keep, rgb, 3);
    if (keep == 4) p[i * 4 + 3] = 255;
  }
  image.pixels.resize(count * keep);
  image.channels = keep;
}

}  // namespace

DecodedPixels decode_jpeg(std::string_view bytes, int channels, const DecodeStop& stop) {
  if (channels != 0 && channels != 1 && channels != 3 && channels != 4)
    throw util::Error("unsupported channel count for JPEG");
  if (!HALCYRA_JPEG(jpeg_std_error) || !HALCYRA_JPEG(jpeg_mem_src))
    throw util::Error("the JPEG codec is not available: libjpeg.so.62 cannot be loaded");
  // What the frame header declares is counted before libjpeg allocates anything (the least
  // the picture needs: grey, or RGB for a colour picture).
  if (const auto frame = read_frame(bytes))
    check_budget(*frame, channels != 0 ? channels : frame->sampling.size() == 1 ? 1 : 3,
                 bytes.size());
  auto d = std::make_unique<Decoder>();
  d->stop = &stop;
  d->info.client_data = d.get();  // kept by jpeg_CreateDecompress
  d->info.err = HALCYRA_JPEG(jpeg_std_error)(&d->errors);
  d->errors.error_exit = error_exit;
  d->errors.emit_message = emit_message;
  d->progress.progress_monitor = progress_monitor;
  DecodedPixels out;
  bool ok = false;
  try {
    ok = decompress(*d, bytes, channels, out);
  } catch (...) {  // the budget's refusal, or no memory for the picture
    HALCYRA_JPEG(jpeg_destroy_decompress)(&d->info);
    throw;
  }
  HALCYRA_JPEG(jpeg_destroy_decompress)(&d->info);
  if (!ok) throw util::Error(std::string("JPEG decoding failed: ") + d->text);
  if (d->cmyk) cmyk_to_rgb(out, channels);
  return out;
}

}  // namespace halcyra::platform
