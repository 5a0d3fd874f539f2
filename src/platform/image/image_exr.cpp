// OpenEXR read and written through libOpenEXRCore, loaded on first use (lazy_openexr.cpp), in
// memory. EXR holds linear light in half or full floats; the codec's pictures are 8-bit sRGB,
// so reading applies the sRGB curve (alpha stays linear) and writing undoes it.
#include <OpenEXR/openexr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

using namespace image_bytes;

namespace {

constexpr std::string_view kExrMark("\x76\x2f\x31\x01", 4);

// The bytes read, or those written, and the library's last message.
struct ExrStream {
  std::string_view in;
  std::string out;
  std::string error;
};

int64_t read_memory(exr_const_context_t, void* data, void* buffer, uint64_t size, uint64_t offset,
                    exr_stream_error_func_ptr_t) {
  const auto* stream = static_cast<ExrStream*>(data);
  if (offset >= stream->in.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(size, stream->in.size() - offset);
  std::memcpy(buffer, stream->in.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t size_of_memory(exr_const_context_t, void* data) {
  return static_cast<int64_t>(static_cast<ExrStream*>(data)->in.size());
}

int64_t write_memory(exr_const_context_t, void* data, const void* buffer, uint64_t size,
                     uint64_t offset, exr_stream_error_func_ptr_t) {
  auto& out = static_cast<ExrStream*>(data)->out;
  if (out.size() < offset + size) out.resize(offset + size);
  std::memcpy(out.data() + offset, buffer, size);
  return static_cast<int64_t>(size);
}

void keep_error(exr_const_context_t ctxt, exr_result_t code, const char* message) {
  void* data = nullptr;
  if (exr_get_user_data(ctxt, &data) == EXR_ERR_SUCCESS && data)
    static_cast<ExrStream*>(data)->error = message ? message : exr_get_default_error_message(code);
}

// A read or write context over memory, finished when it goes.
class ExrContext {
 public:
  // Reads the bytes; with none, writes a new file into memory.
  ExrContext(std::string_view in, const char* doing) : doing_(doing) {
    stream_.in = in;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &stream_;
    init.error_handler_fn = keep_error;
    if (in.empty()) {
      init.write_fn = write_memory;
      check(exr_start_write(&context_, "memory", EXR_WRITE_FILE_DIRECTLY, &init));
    } else {
      init.read_fn = read_memory;
      init.size_fn = size_of_memory;
      check(exr_start_read(&context_, "memory", &init));
    }
  }
  ~ExrContext() {
    if (context_) exr_finish(&context_);
  }
  ExrContext(const ExrContext&) = delete;
  ExrContext& operator=(const ExrContext&) = delete;

  exr_context_t get() const { return context_; }
  void check(exr_result_t result) {
    if (result == EXR_ERR_SUCCESS) return;
    throw util::Error(
        std::string("OpenEXR ") + doing_ + " failed: " +
        (stream_.error.empty() ? exr_get_default_error_message(result) : stream_.error));
  }
  // Writes what is left and answers the file.
  std::string finish() {
    check(exr_finish(&context_));
    context_ = nullptr;
    return std::move(stream_.out);
  }

 private:
  const char* doing_;
  ExrStream stream_;
  exr_context_t context_ = nullptr;
};

float half_to_float(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  float value = exponent == 0    ? std::ldexp(float(mantissa), -24)
                : exponent == 31 ? (mantissa ? NAN : INFINITY)
                                 : std::ldexp(float(mantissa | 0x400), exponent - 25);
  return h & 0x8000 ? -value : value;
}

// Non-negative values only (the writer's are 0 to 1), rounded to the nearest half.
std::uint16_t float_to_half(float value) {
  if (!(value > 0)) return 0;
  int exponent = 0;
  const float fraction = std::frexp(value, &exponent);  // value = fraction × 2^exponent
  const int biased = exponent - 1 + 15;
  if (biased >= 31) return 0x7bff;
  if (biased <= 0) return static_cast<std::uint16_t>(std::lround(std::ldexp(value, 24)));
  const long bits = (long{biased} << 10) + std::lround((fraction * 2 - 1) * 1024);
  return static_cast<std::uint16_t>(std::min(bits, 0x7bffL));
}

unsigned char to_srgb_byte(float linear) {
  if (!(linear > 0)) return 0;
  if (linear >= 1) return 255;
  const float v =
      linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
  return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
}

unsigned char to_alpha_byte(float alpha) {
  if (!(alpha > 0)) return 0;
  return static_cast<unsigned char>(std::lround(std::min(alpha, 1.0f) * 255));
}

// The RGBA slot a channel fills (4 for luminance), by the last part of its name; -1 for none.
int slot_of(const char* name) {
  std::string_view n(name ? name : "");
  if (auto dot = n.rfind('.'); dot != std::string_view::npos) n = n.substr(dot + 1);
  if (n == "R") return 0;
  if (n == "G") return 1;
  if (n == "B") return 2;
  if (n == "A") return 3;
  if (n == "Y") return 4;
  return -1;
}

float sample_at(const std::uint8_t* at, std::uint16_t type) {
  if (type == EXR_PIXEL_HALF) {
    std::uint16_t h;
    std::memcpy(&h, at, 2);
    return half_to_float(h);
  }
  if (type == EXR_PIXEL_FLOAT) {
    float f;
    std::memcpy(&f, at, 4);
    return f;
  }
  std::uint32_t u;
  std::memcpy(&u, at, 4);
  return static_cast<float>(u);
}

// What a decode of the first part takes: the channels read (one per RGBA slot), the size of
// a chunk and what the whole decode holds, all from the header, before anything is made.
struct ExrPlan {
  std::vector<std::string> channels;  // the names read, at most one per slot
  std::uint64_t chunk_width = 0, chunk_height = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t unpacked = 0;  // the largest chunk of every channel, as the library unpacks it
};

// Bytes of one sample of the type.
std::uint64_t sample_bytes(int type) {
  return type == EXR_PIXEL_HALF ? 2 : 4;
}

// A name without a layer ("R") is taken over a layered one ("left.R"); among layered names the
// first (the library sorts them) fills the slot, so 48 channels of 12 layers cost four.
std::vector<std::string> channels_read(const exr_attr_chlist_t& list) {
  const exr_attr_chlist_entry_t* chosen[5] = {};
  for (int i = 0; i < list.num_channels; ++i) {
    const exr_attr_chlist_entry_t& e = list.entries[i];
    const int slot = slot_of(e.name.str);
    if (slot < 0 || e.x_sampling != 1 || e.y_sampling != 1) continue;
    const bool plain = std::string_view(e.name.str).find('.') == std::string_view::npos;
    if (!chosen[slot] || (plain && std::string_view(chosen[slot]->name.str).find('.') !=
                                       std::string_view::npos))
      chosen[slot] = &e;
  }
  std::vector<std::string> names;
  for (const auto* e : chosen)
    if (e) names.emplace_back(e->name.str);
  return names;
}

// Decodes the chunks one by one into the picture, each channel read first into its own buffer.
class ExrReader {
 public:
  ExrReader(ExrContext& context, RgbaImage& image, const ExrPlan& plan, std::uint64_t file_size)
      : context_(context), image_(image), plan_(plan), file_size_(file_size) {}
  ~ExrReader() {
    if (started_) exr_decoding_destroy(context_.get(), &decode_);
  }
  ExrReader(const ExrReader&) = delete;
  ExrReader& operator=(const ExrReader&) = delete;

  // The chunk whose top left pixel lies at (x, y) of the picture.
  void chunk(const exr_chunk_info_t& info, std::int64_t x, std::int64_t y) {
    // The library makes buffers of the sizes the chunk's own header gives: a chunk larger than
    // the planned one, or whose data the file does not hold, goes no further.
    if (info.data_offset > file_size_ || info.packed_size > file_size_ - info.data_offset)
      require_bytes("OpenEXR", file_size_, info.data_offset + info.packed_size);
    if (info.unpacked_size > plan_.unpacked || info.packed_size > plan_.unpacked ||
        std::uint64_t(info.width) > plan_.chunk_width ||
        std::uint64_t(info.height) > plan_.chunk_height)
      throw util::Error("OpenEXR decoding failed: a chunk is larger than the header allows");
    exr_const_context_t c = context_.get();
    context_.check(started_ ? exr_decoding_update(c, 0, &info, &decode_)
                            : exr_decoding_initialize(c, 0, &info, &decode_));
    started_ = true;
    buffers_.resize(decode_.channel_count);
    for (int i = 0; i < decode_.channel_count; ++i) {
      exr_coding_channel_info_t& channel = decode_.channels[i];
      channel.decode_to_ptr = nullptr;
      if (!is_read(channel.channel_name)) continue;
      buffers_[i].resize(std::size_t(channel.width) * channel.height * channel.bytes_per_element);
      channel.decode_to_ptr = buffers_[i].data();
      channel.user_pixel_stride = channel.bytes_per_element;
      channel.user_line_stride = channel.bytes_per_element * channel.width;
      channel.user_bytes_per_element = channel.bytes_per_element;
      channel.user_data_type = channel.data_type;
    }
    context_.check(exr_decoding_choose_default_routines(c, 0, &decode_));
    context_.check(exr_decoding_run(c, 0, &decode_));
    for (int i = 0; i < decode_.channel_count; ++i) {
      const exr_coding_channel_info_t& channel = decode_.channels[i];
      if (!channel.decode_to_ptr) continue;
      const int slot = slot_of(channel.channel_name);
      for (std::int64_t row = 0; row < channel.height; ++row)
        for (std::int64_t col = 0; col < channel.width; ++col) {
          const std::int64_t px = x + col, py = y + row;
          if (px < 0 || py < 0 || px >= image_.width || py >= image_.height) continue;
          const float v = sample_at(
              buffers_[i].data() + (row * channel.width + col) * channel.bytes_per_element,
              channel.data_type);
          char* out = image_.pixels.data() + (std::size_t(py) * image_.width + std::size_t(px)) * 4;
          if (slot == 3) {
            out[3] = static_cast<char>(to_alpha_byte(v));
          } else if (slot == 4) {
            if (!has_colour()) out[0] = out[1] = out[2] = static_cast<char>(to_srgb_byte(v));
          } else {
            out[slot] = static_cast<char>(to_srgb_byte(v));
          }
        }
    }
  }

  // Whether any of R, G and B is read (luminance fills them only when none is).
  bool has_colour() const {
    for (const std::string& name : plan_.channels)
      if (slot_of(name.c_str()) <= 2) return true;
    return false;
  }

 private:
  bool is_read(const char* name) const {
    for (const std::string& read : plan_.channels)
      if (name && read == name) return true;
    return false;
  }

  ExrContext& context_;
  RgbaImage& image_;
  const ExrPlan& plan_;
  std::uint64_t file_size_;
  exr_decode_pipeline_t decode_ = EXR_DECODE_PIPELINE_INITIALIZER;
  bool started_ = false;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

struct ExrHeader {
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  exr_attr_box2i_t window{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

ExrHeader header_of(ExrContext& context) {
  ExrHeader h;
  context.check(exr_get_storage(context.get(), 0, &h.storage));
  context.check(exr_get_data_window(context.get(), 0, &h.window));
  const std::int64_t width = std::int64_t{h.window.max.x} - h.window.min.x + 1;
  const std::int64_t height = std::int64_t{h.window.max.y} - h.window.min.y + 1;
  if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX)
    throw util::Error("OpenEXR decoding failed: the data window is empty");
  h.width = static_cast<std::uint32_t>(width);
  h.height = static_cast<std::uint32_t>(height);
  return h;
}

// The decode's plan, within the budget, and the least the file must hold for its chunks: an
// offset and a chunk header for each.
ExrPlan plan_of(ExrContext& context, const ExrHeader& h, std::uint64_t file_size) {
  exr_const_context_t c = context.get();
  ExrPlan plan;
  std::uint64_t chunk_header = 8;  // a scan-line chunk's first line and size
  if (h.storage == EXR_STORAGE_SCANLINE) {
    std::int32_t lines = 0;
    context.check(exr_get_scanlines_per_chunk(c, 0, &lines));
    if (lines <= 0) throw util::Error("OpenEXR decoding failed: no lines per chunk");
    plan.chunk_width = h.width;
    plan.chunk_height = std::min<std::uint64_t>(std::uint64_t(lines), h.height);
    plan.chunk_count = (std::uint64_t{h.height} + std::uint64_t(lines) - 1) / std::uint64_t(lines);
  } else {
    std::uint32_t tile_width = 0, tile_height = 0;
    exr_tile_level_mode_t levels{};
    exr_tile_round_mode_t round{};
    context.check(exr_get_tile_descriptor(c, 0, &tile_width, &tile_height, &levels, &round));
    if (tile_width == 0 || tile_height == 0)
      throw util::Error("OpenEXR decoding failed: empty tiles");
    plan.chunk_width = std::min(tile_width, h.width);
    plan.chunk_height = std::min(tile_height, h.height);
    plan.chunk_count = (std::uint64_t{h.width} + tile_width - 1) / tile_width *
                       ((std::uint64_t{h.height} + tile_height - 1) / tile_height);
    chunk_header = 20;  // a tile's coordinates, levels and size
  }
  const exr_attr_chlist_t* list = nullptr;
  context.check(exr_get_channels(c, 0, &list));
  if (!list) throw util::Error("OpenEXR decoding failed: no channels");
  for (int i = 0; i < list->num_channels; ++i) {
    const exr_attr_chlist_entry_t& e = list->entries[i];
    if (e.x_sampling <= 0 || e.y_sampling <= 0)
      throw util::Error("OpenEXR decoding failed: a channel's sampling is not positive");
    const std::uint64_t across = (plan.chunk_width + std::uint64_t(e.x_sampling) - 1) /
                                 std::uint64_t(e.x_sampling);
    const std::uint64_t down = (plan.chunk_height + std::uint64_t(e.y_sampling) - 1) /
                               std::uint64_t(e.y_sampling);
    plan.unpacked += across * down * sample_bytes(e.pixel_type);  // u32 sizes: no wrap
  }
  plan.channels = channels_read(*list);
  std::uint64_t read_bytes = 0;  // one chunk of the channels read
  for (int i = 0; i < list->num_channels; ++i)
    for (const std::string& name : plan.channels)
      if (name == list->entries[i].name.str)
        read_bytes += sample_bytes(list->entries[i].pixel_type);
  // The picture, the chunk table, a chunk packed, unpacked and the decompressor's scratch of the
  // same size, and the channels read.
  DecodeBudget budget("OpenEXR", h.width, h.height);
  budget.hold(plan.chunk_count, 8)
      .hold(plan.unpacked, 3)
      .hold(plan.chunk_width * plan.chunk_height, read_bytes)
      .check();
  require_bytes("OpenEXR", file_size, plan.chunk_count * (8 + chunk_header));
  return plan;
}

}  // namespace

bool is_exr(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 4) == kExrMark;
}

std::optional<ImageSize> read_exr_size(std::string_view bytes) {
  if (!is_exr(bytes)) return std::nullopt;
  try {
    ExrContext context(bytes, "decoding");
    const ExrHeader h = header_of(context);
    return ImageSize{h.width, h.height};
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

RgbaImage decode_exr(std::string_view bytes) {
  if (!is_exr(bytes)) throw util::Error("OpenEXR decoding failed: not an OpenEXR image");
  ExrContext context(bytes, "decoding");
  const ExrHeader h = header_of(context);
  if (h.storage != EXR_STORAGE_SCANLINE && h.storage != EXR_STORAGE_TILED)
    throw util::Error("OpenEXR decoding failed: deep images are not supported");
  const ExrPlan plan = plan_of(context, h, bytes.size());
  RgbaImage image{h.width, h.height, std::string(std::size_t{h.width} * h.height * 4, '\0')};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = '\xff';
  ExrReader reader(context, image, plan, bytes.size());
  exr_chunk_info_t info{};
  if (h.storage == EXR_STORAGE_SCANLINE) {
    const auto lines = static_cast<std::int64_t>(plan.chunk_height);
    for (std::int64_t y = h.window.min.y; y <= h.window.max.y; y += lines) {
      context.check(exr_read_scanline_chunk_info(context.get(), 0, static_cast<int>(y), &info));
      reader.chunk(info, 0, std::int64_t{info.start_y} - h.window.min.y);
    }
    return image;
  }
  const std::uint64_t tile_width = plan.chunk_width, tile_height = plan.chunk_height;
  const std::uint64_t across = (h.width + tile_width - 1) / tile_width;
  const std::uint64_t down = (h.height + tile_height - 1) / tile_height;
  for (std::uint64_t ty = 0; ty < down; ++ty)
    for (std::uint64_t tx = 0; tx < across; ++tx) {
      context.check(exr_read_tile_chunk_info(context.get(), 0, static_cast<int>(tx),
                                             static_cast<int>(ty), 0, 0, &info));
      reader.chunk(info, std::int64_t(tx * tile_width), std::int64_t(ty * tile_height));
    }
  return image;
}

std::string encode_exr(const RgbaImage& image) {
  check_encoded_pixels("OpenEXR", image);
  if (image.width > INT32_MAX || image.height > INT32_MAX)
    throw util::Error("OpenEXR encoding failed: the image is too large");
  // The half of each 8-bit value: sRGB colours made linear, alpha as it is.
  std::array<std::uint16_t, 256> colour{}, alpha{};
  for (int v = 0; v < 256; ++v) {
    const float s = v / 255.0f;
    colour[v] = float_to_half(s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f));
    alpha[v] = float_to_half(s);
  }
  ExrContext context({}, "encoding");
  exr_context_t c = context.get();
  int part = 0;
  context.check(exr_add_part(c, "rgba", EXR_STORAGE_SCANLINE, &part));
  context.check(exr_initialize_required_attr_simple(c, part, static_cast<int32_t>(image.width),
                                                    static_cast<int32_t>(image.height),
                                                    EXR_COMPRESSION_ZIP));
  for (const char* name : {"R", "G", "B"})
    context.check(
        exr_add_channel(c, part, name, EXR_PIXEL_HALF, EXR_PERCEPTUALLY_LOGARITHMIC, 1, 1));
  context.check(exr_add_channel(c, part, "A", EXR_PIXEL_HALF, EXR_PERCEPTUALLY_LINEAR, 1, 1));
  context.check(exr_write_header(c));
  std::int32_t lines = 0;
  context.check(exr_get_scanlines_per_chunk(c, part, &lines));
  if (lines <= 0) throw util::Error("OpenEXR encoding failed: no lines per chunk");
  exr_encode_pipeline_t encode = EXR_ENCODE_PIPELINE_INITIALIZER;
  bool started = false;
  std::array<std::vector<std::uint16_t>, 4> planes;
  try {
    for (std::uint32_t y = 0; y < image.height; y += static_cast<std::uint32_t>(lines)) {
      exr_chunk_info_t info{};
      context.check(exr_write_scanline_chunk_info(c, part, static_cast<int>(y), &info));
      context.check(started ? exr_encoding_update(c, part, &info, &encode)
                            : exr_encoding_initialize(c, part, &info, &encode));
      started = true;
      const std::uint32_t rows =
          std::min<std::uint32_t>(static_cast<std::uint32_t>(info.height), image.height - y);
      for (int slot = 0; slot < 4; ++slot) {
        planes[slot].assign(std::size_t{rows} * image.width, 0);
        for (std::size_t i = 0; i < planes[slot].size(); ++i) {
          const auto v = static_cast<unsigned char>(
              image.pixels[(std::size_t{y} * image.width + i) * 4 + std::size_t(slot)]);
          planes[slot][i] = slot == 3 ? alpha[v] : colour[v];
        }
      }
      for (int i = 0; i < encode.channel_count; ++i) {
        exr_coding_channel_info_t& channel = encode.channels[i];
        const int slot = slot_of(channel.channel_name);
        if (slot < 0 || slot > 3) throw util::Error("OpenEXR encoding failed: an unknown channel");
        channel.encode_from_ptr = reinterpret_cast<const std::uint8_t*>(planes[slot].data());
        channel.user_pixel_stride = 2;
        channel.user_line_stride = static_cast<int32_t>(image.width * 2);
        channel.user_bytes_per_element = 2;
        channel.user_data_type = EXR_PIXEL_HALF;
      }
      context.check(exr_encoding_choose_default_routines(c, part, &encode));
      context.check(exr_encoding_run(c, part, &encode));
    }
  } catch (...) {
    if (started) exr_encoding_destroy(c, &encode);
    throw;
  }
  if (started) context.check(exr_encoding_destroy(c, &encode));
  return context.finish();
}

}  // namespace halcyra::platform
