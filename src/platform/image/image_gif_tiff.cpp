// GIF written through giflib and TIFF read and written through libtiff, both loaded on first
// use (lazy_gif.cpp, lazy_tiff.cpp), in memory.
#include <gif_lib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

namespace {

void check_pixels(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) throw util::Error("image is empty");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    throw util::Error("pixel count does not match the size");
}

const unsigned char* pixel(const RgbaImage& image, std::size_t index) {
  return reinterpret_cast<const unsigned char*>(image.pixels.data()) + index * 4;
}

int write_to_string(GifFileType* gif, const GifByteType* bytes, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes),
                                                   static_cast<std::size_t>(length));
  return length;
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF encoder failure";
}

}  // namespace

// Up to 255 opaque colours are kept exactly; more are reduced by giflib's median cut. Pixels
// whose alpha is below half are transparent (the last palette entry).
std::string encode_gif(const RgbaImage& image) {
  check_pixels(image);
  if (image.width > 65535 || image.height > 65535)
    throw util::Error("GIF is at most 65535 pixels wide and high");
  const std::size_t count = std::size_t{image.width} * image.height;
  std::vector<GifByteType> indexes(count);
  std::vector<GifColorType> colors(256, GifColorType{0, 0, 0});
  constexpr GifByteType kTransparent = 255;
  bool transparent = false;
  std::unordered_map<std::uint32_t, GifByteType> exact;
  bool fits = true;
  for (std::size_t i = 0; i < count && fits; ++i) {
    const unsigned char* p = pixel(image, i);
    if (p[3] < 128) {
      transparent = true;
      indexes[i] = kTransparent;
      continue;
    }
    std::uint32_t key = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    auto found = exact.find(key);
    if (found == exact.end()) {
      if (exact.size() == 255) {
        fits = false;
        break;
      }
      auto index = static_cast<GifByteType>(exact.size());
      colors[index] = GifColorType{p[0], p[1], p[2]};
      found = exact.emplace(key, index).first;
    }
    indexes[i] = found->second;
  }
  if (!fits) {
    std::vector<GifByteType> red(count), green(count), blue(count);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* p = pixel(image, i);
      red[i] = p[0];
      green[i] = p[1];
      blue[i] = p[2];
    }
    int size = 255;
    if (GifQuantizeBuffer(image.width, image.height, &size, red.data(), green.data(), blue.data(),
                          indexes.data(), colors.data()) == GIF_ERROR)
      throw util::Error("GIF colour reduction failed");
    transparent = false;
    for (std::size_t i = 0; i < count; ++i)
      if (pixel(image, i)[3] < 128) {
        indexes[i] = kTransparent;
        transparent = true;
      }
  }
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write_to_string, &error);
  if (!gif) throw util::Error(gif_error(error));
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  auto fail = [&](int code) {
    if (map) GifFreeMapObject(map);
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
    throw util::Error(gif_error(code));
  };
  if (!map) fail(E_GIF_ERR_NOT_ENOUGH_MEM);
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(image.width), static_cast<int>(image.height), 8, 0,
                        map) == GIF_ERROR)
    fail(gif->Error);
  if (transparent) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.TransparentColor = kTransparent;
    GifByteType extension[4];
    std::size_t length = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
        GIF_ERROR)
      fail(gif->Error);
  }
  if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(image.width), static_cast<int>(image.height),
                       false, nullptr) == GIF_ERROR)
    fail(gif->Error);
  for (std::uint32_t row = 0; row < image.height; ++row)
    if (EGifPutLine(gif, indexes.data() + std::size_t{row} * image.width,
                    static_cast<int>(image.width)) == GIF_ERROR)
      fail(gif->Error);
  GifFreeMapObject(map);
  map = nullptr;
  if (EGifCloseFile(gif, &error) == GIF_ERROR) throw util::Error(gif_error(error));
  return out;
}

namespace {

// A TIFF held in memory: what libtiff reads from or writes to.
struct TiffMemory {
  std::string bytes;
  std::uint64_t at = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t data, void* buffer, tmsize_t size) {
  auto* memory = static_cast<TiffMemory*>(data);
  if (size < 0 || memory->at >= memory->bytes.size()) return 0;
  std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), memory->bytes.size() - memory->at);
  std::memcpy(buffer, memory->bytes.data() + memory->at, n);
  memory->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t data, void* buffer, tmsize_t size) {
  auto* memory = static_cast<TiffMemory*>(data);
  if (size < 0) return -1;
  std::size_t n = static_cast<std::size_t>(size);
  if (memory->bytes.size() < memory->at + n) memory->bytes.resize(memory->at + n);
  std::memcpy(memory->bytes.data() + memory->at, buffer, n);
  memory->at += n;
  return size;
}

toff_t tiff_seek(thandle_t data, toff_t offset, int whence) {
  auto* memory = static_cast<TiffMemory*>(data);
  std::uint64_t base = whence == SEEK_CUR   ? memory->at
                       : whence == SEEK_END ? memory->bytes.size()
                                            : 0;
  memory->at = base + offset;
  return memory->at;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t data) { return static_cast<TiffMemory*>(data)->bytes.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* data, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* memory = static_cast<TiffMemory*>(data);
  memory->error = module && *module ? std::string(module) + ": " + text : std::string(text);
  return 1;
}

int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// An open TIFF over the memory, closed when it goes.
class Tiff {
 public:
  Tiff(TiffMemory& memory, const char* mode) : memory_(memory) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw util::Error("libtiff is not installed");
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, &memory);
    tiff_ = TIFFClientOpenExt("memory", mode, &memory, tiff_read, tiff_write, tiff_seek,
                              tiff_close, tiff_size, tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!tiff_) fail("TIFF cannot be opened");
  }
  ~Tiff() { close(); }
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;
  TIFF* get() { return tiff_; }
  void close() {
    if (tiff_) TIFFClose(tiff_);
    tiff_ = nullptr;
  }
  [[noreturn]] void fail(const char* fallback) {
    throw util::Error(memory_.error.empty() ? std::string(fallback) : memory_.error);
  }

 private:
  TiffMemory& memory_;
  TIFF* tiff_ = nullptr;
};

}  // namespace

// RGBA with unassociated alpha, LZW-compressed strips.
std::string encode_tiff(const RgbaImage& image) {
  check_pixels(image);
  TiffMemory memory;
  {
    Tiff tiff(memory, "w");
    TIFF* t = tiff.get();
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    bool set = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width) &&
               TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height) &&
               TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
               TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4) &&
               TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra) &&
               TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
               TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
               TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (!set) tiff.fail("TIFF fields cannot be set");
    std::string row;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      row.assign(image.pixels, std::size_t{y} * image.width * 4, std::size_t{image.width} * 4);
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) tiff.fail("TIFF row cannot be written");
    }
    tiff.close();
  }
  if (!memory.error.empty()) throw util::Error(memory.error);
  return std::move(memory.bytes);
}

bool is_tiff(std::string_view bytes) {
  return bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                               bytes.substr(0, 4) == std::string_view("MM\0*", 4));
}

std::optional<ImageSize> read_tiff_size(std::string_view bytes) {
  TiffMemory memory;
  memory.bytes.assign(bytes);
  try {
    Tiff tiff(memory, "r");
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
      return std::nullopt;
    return ImageSize{width, height};
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

namespace {

// The least a strip of `raw` bytes can be coded in: every byte stored, a 2-byte PackBits run per
// 128, deflate's 1032 to one, LZW's codes (each at least 9 bits) growing by one byte each; at
// least a byte for the other codings.
std::uint64_t least_coded_bytes(std::uint32_t compression, std::uint64_t raw) {
  switch (compression) {
    case COMPRESSION_NONE: return raw;
    case COMPRESSION_PACKBITS: return (raw + 127) / 128 * 2;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return raw / 1032;
    case COMPRESSION_LZW: {
      std::uint64_t codes = 0;
      while (codes * codes / 2 < raw) codes = codes ? codes * 2 : 1;  // about sqrt(2 raw)
      return codes / 2;
    }
    default: return raw ? 1 : 0;
  }
}

// Refuses a TIFF whose strips (or tiles) lie past the end of the file, or together hold less
// than their coding could make of the picture they claim, before its raster is allocated: a
// header of a few bytes claiming millions of pixels costs nothing.
void require_tiff_data(TIFF* t, std::uint64_t file_size) {
  const bool tiled = TIFFIsTiled(t) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const std::uint64_t raw = tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  if (pieces == 0) throw util::Error("TIFF decoding failed: the file holds no strips");
  std::uint64_t end = 0, held = 0;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(t, i), count = TIFFGetStrileByteCount(t, i);
    end = std::max(end, offset > ~std::uint64_t{0} - count ? ~std::uint64_t{0} : offset + count);
    held += std::min(count, file_size);
  }
  image_bytes::require_bytes("TIFF", file_size, end);
  // The last strip of each plane may be short: the rule is applied to all but those.
  std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const std::uint32_t short_ones =
      tiled ? 0 : std::min<std::uint32_t>(pieces, planar == PLANARCONFIG_SEPARATE ? samples : 1);
  const std::uint64_t least = least_coded_bytes(compression, raw) * (pieces - short_ones);
  image_bytes::require_bytes("TIFF", held, least);
}

}  // namespace

RgbaImage decode_tiff(std::string_view bytes) {
  TiffMemory memory;
  memory.bytes.assign(bytes);
  Tiff tiff(memory, "r");
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
    tiff.fail("TIFF has no size");
  // The raster libtiff fills, the picture made of it and the strip (or tile) it decodes into.
  const std::uint64_t piece = TIFFIsTiled(tiff.get()) ? TIFFTileSize64(tiff.get())
                                                      : TIFFStripSize64(tiff.get());
  image_bytes::DecodeBudget("TIFF", width, height)
      .hold(std::uint64_t{width} * height, 4)
      .hold(piece, 1)
      .check();
  require_tiff_data(tiff.get(), bytes.size());
  std::vector<std::uint32_t> raster(std::size_t{width} * height);
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
    throw util::Error("TIFF decoding failed: the picture cannot be read" +
                      (memory.error.empty() ? std::string() : " (" + memory.error + ")"));
  RgbaImage image{width, height, std::string(raster.size() * 4, '\0')};
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t value = raster[i];
    image.pixels[i * 4] = static_cast<char>(TIFFGetR(value));
    image.pixels[i * 4 + 1] = static_cast<char>(TIFFGetG(value));
    image.pixels[i * 4 + 2] = static_cast<char>(TIFFGetB(value));
    image.pixels[i * 4 + 3] = static_cast<char>(TIFFGetA(value));
  }
  return image;
}

}  // namespace halcyra::platform
