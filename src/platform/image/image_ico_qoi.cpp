// ICO and QOI, read and written by the codec itself. An ICO entry is a PNG or a BMP without
// its file header (its height counting the colour rows and the 1-bit transparency mask); both
// kinds are decoded by the shared content decoder. QOI is the small lossless format of runs,
// a 64-colour hash table and small differences.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

using namespace image_bytes;

namespace {

// ---- ICO -----------------------------------------------------------------------------------

constexpr std::string_view kPngMark("\x89PNG\r\n\x1a\n", 8);

struct IcoEntry {
  std::uint32_t width = 0;  // as the directory gives it (0 read as 256)
  std::uint32_t height = 0;
  std::uint32_t bits = 0;
  std::string_view data;
};

// The directory's entries, each inside the bytes; none when the bytes are no ICO or CUR.
std::optional<std::vector<IcoEntry>> ico_entries(std::string_view b) {
  if (b.size() < 22 || le16(b, 0) != 0 || (le16(b, 2) != 1 && le16(b, 2) != 2)) return std::nullopt;
  const std::size_t count = le16(b, 4);
  if (count == 0 || b.size() < 6 + 16 * count) return std::nullopt;
  std::vector<IcoEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const std::uint32_t size = le32(b, at + 8), offset = le32(b, at + 12);
    if (offset < 6 + 16 * count || offset > b.size() || size > b.size() - offset || size < 8)
      return std::nullopt;
    entries.push_back({byte_at(b, at) ? byte_at(b, at) : 256,
                       byte_at(b, at + 1) ? byte_at(b, at + 1) : 256, le16(b, at + 6),
                       b.substr(offset, size)});
  }
  return entries;
}

// The entry with the most pixels, then the most bits per pixel.
IcoEntry largest_entry(const std::vector<IcoEntry>& entries) {
  return *std::max_element(entries.begin(), entries.end(),
                           [](const IcoEntry& a, const IcoEntry& b) {
                             const std::uint64_t pa = std::uint64_t{a.width} * a.height,
                                                 pb = std::uint64_t{b.width} * b.height;
                             return pa != pb ? pa < pb : a.bits < b.bits;
                           });
}

// The layout of a BMP entry: its header, palette and the two bitmaps that follow.
struct Dib {
  std::uint32_t header = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // of the picture: half the header's
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::size_t pixels_at = 0;  // where the colour rows start
  std::size_t colour_row = 0;
  std::size_t mask_row = 0;
};

std::optional<Dib> dib_of(std::string_view d) {
  if (d.size() < 40) return std::nullopt;
  Dib dib;
  dib.header = le32(d, 0);
  dib.width = static_cast<std::int32_t>(le32(d, 4));
  const auto doubled = static_cast<std::int32_t>(le32(d, 8));
  dib.height = doubled / 2;
  dib.bits = le16(d, 14);
  dib.compression = le32(d, 16);
  const std::uint32_t compression = dib.compression, used = le32(d, 32);
  if (dib.header < 40 || dib.header > d.size() || dib.width <= 0 || dib.height <= 0 ||
      dib.width > 256 * 256 || dib.height > 256 * 256)
    return std::nullopt;
  const std::size_t palette = used ? used : (dib.bits <= 8 ? std::size_t{1} << dib.bits : 0);
  const std::size_t masks = compression == 3 && dib.header == 40 ? 12 : 0;
  dib.pixels_at = dib.header + masks + palette * 4;
  dib.colour_row = (std::size_t(dib.width) * dib.bits + 31) / 32 * 4;
  dib.mask_row = (std::size_t(dib.width) + 31) / 32 * 4;
  return dib;
}

// A BMP entry decoded as the BMP file it would be with a file header, its transparency taken
// from the mask where the colours carry no alpha of their own.
RgbaImage decode_dib(std::string_view d) {
  const auto dib = dib_of(d);
  if (!dib) throw util::Error("ICO decoding failed: a damaged BMP entry");
  check_decoded_size("ICO", std::uint32_t(dib->width), std::uint32_t(dib->height));
  // The entry's image length must hold every colour row, and then either end there or hold the
  // whole transparency mask too.
  if (dib->compression == 0 || dib->compression == 3) {
    const std::uint64_t rows_end =
        dib->pixels_at + std::uint64_t{dib->colour_row} * std::uint32_t(dib->height);
    const std::uint64_t mask_end =
        rows_end + std::uint64_t{dib->mask_row} * std::uint32_t(dib->height);
    require_bytes("ICO", d.size(), rows_end);
    if (d.size() > rows_end && d.size() < mask_end)
      throw util::Error("ICO decoding failed: an image length of " + std::to_string(d.size()) +
                        " bytes ends inside the entry's transparency mask (" +
                        std::to_string(rows_end) + " to " + std::to_string(mask_end) + ")");
  }
  std::string bmp("BM");
  put_le32(bmp, static_cast<std::uint32_t>(14 + d.size()));
  put_le32(bmp, 0);
  put_le32(bmp, static_cast<std::uint32_t>(14 + dib->pixels_at));
  bmp.append(d);
  std::string height;
  put_le32(height, static_cast<std::uint32_t>(dib->height));
  bmp.replace(14 + 8, 4, height);
  RgbaImage image = decode_image_rgba(bmp);
  const std::size_t mask_at = dib->pixels_at + dib->colour_row * std::size_t(dib->height);
  bool own_alpha = false;
  if (dib->bits == 32)
    for (std::size_t y = 0; y < std::size_t(dib->height) && !own_alpha; ++y)
      for (std::size_t x = 0; x < std::size_t(dib->width); ++x) {
        const std::size_t at = dib->pixels_at + y * dib->colour_row + x * 4 + 3;
        if (at < d.size() && d[at] != 0) {
          own_alpha = true;
          break;
        }
      }
  if (own_alpha || mask_at + dib->mask_row * std::size_t(dib->height) > d.size()) return image;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The mask's rows run from the bottom up, as the colours' do; a set bit is transparent.
    const std::size_t row = mask_at + (image.height - 1 - y) * dib->mask_row;
    for (std::uint32_t x = 0; x < image.width; ++x)
      if (byte_at(d, row + x / 8) & (0x80u >> (x % 8)))
        image.pixels[(std::size_t{y} * image.width + x) * 4 + 3] = 0;
  }
  return image;
}

// ---- QOI -----------------------------------------------------------------------------------

constexpr unsigned char kQoiIndex = 0x00, kQoiDiff = 0x40, kQoiLuma = 0x80, kQoiRun = 0xc0;
constexpr unsigned char kQoiRgb = 0xfe, kQoiRgba = 0xff;
constexpr std::string_view kQoiEnd("\0\0\0\0\0\0\0\1", 8);

struct Pixel {
  unsigned char r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Pixel&) const = default;
};

std::size_t qoi_hash(const Pixel& p) {
  return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64;
}

}  // namespace

bool is_ico(std::string_view bytes) {
  return ico_entries(bytes).has_value();
}

std::optional<ImageSize> read_ico_size(std::string_view bytes) {
  const auto entries = ico_entries(bytes);
  if (!entries) return std::nullopt;
  const IcoEntry entry = largest_entry(*entries);
  if (entry.data.substr(0, 8) == kPngMark) {
    if (entry.data.size() < 24) return std::nullopt;
    return ImageSize{be32(entry.data, 16), be32(entry.data, 20)};
  }
  const auto dib = dib_of(entry.data);
  if (!dib) return std::nullopt;
  return ImageSize{std::uint32_t(dib->width), std::uint32_t(dib->height)};
}

RgbaImage decode_ico(std::string_view bytes) {
  const auto entries = ico_entries(bytes);
  if (!entries) throw util::Error("ICO decoding failed: not an ICO image");
  const IcoEntry entry = largest_entry(*entries);
  if (entry.data.substr(0, 8) == kPngMark) {
    // The PNG must end (IEND) within the entry's image length.
    const auto layout = png_layout(entry.data);
    if (!layout || !layout->ends)
      throw util::Error("ICO decoding failed: the PNG entry is cut short by its image length of " +
                        std::to_string(entry.data.size()) + " bytes");
    return decode_image_rgba(entry.data);
  }
  return decode_dib(entry.data);
}

std::string encode_ico(const RgbaImage& image) {
  check_encoded_pixels("ICO", image);
  if (image.width > 256 || image.height > 256)
    throw util::Error("ICO encoding failed: an icon is at most 256x256 pixels, not " +
                      std::to_string(image.width) + "x" + std::to_string(image.height));
  const std::string png = encode_png(image);
  std::string out;
  put_le16(out, 0);
  put_le16(out, 1);                                      // an icon
  put_le16(out, 1);                                      // of one entry
  out.push_back(static_cast<char>(image.width & 0xff));  // 256 is written as 0
  out.push_back(static_cast<char>(image.height & 0xff));
  out.push_back(0);  // no palette
  out.push_back(0);
  put_le16(out, 1);   // colour planes
  put_le16(out, 32);  // bits per pixel
  put_le32(out, static_cast<std::uint32_t>(png.size()));
  put_le32(out, 22);
  return out + png;
}

bool is_qoi(std::string_view bytes) {
  return bytes.size() >= 14 && bytes.substr(0, 4) == "qoif";
}

std::optional<ImageSize> read_qoi_size(std::string_view bytes) {
  if (!is_qoi(bytes)) return std::nullopt;
  return ImageSize{be32(bytes, 4), be32(bytes, 8)};
}

RgbaImage decode_qoi(std::string_view b) {
  if (!is_qoi(b)) throw util::Error("QOI decoding failed: not a QOI image");
  const std::uint32_t width = be32(b, 4), height = be32(b, 8);
  const std::uint32_t channels = byte_at(b, 12);
  if (channels != 3 && channels != 4)
    throw util::Error("QOI decoding failed: " + std::to_string(channels) + " channels");
  check_decoded_size("QOI", width, height);
  // A run, the densest operation, makes 62 pixels of one byte.
  require_bytes("QOI", b.size(),
                14 + (std::uint64_t{width} * height + 61) / 62 + kQoiEnd.size());
  RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  std::array<Pixel, 64> seen{};
  Pixel p{0, 0, 0, 255};
  std::size_t at = 14;
  const std::size_t end = b.size() >= 14 + kQoiEnd.size() ? b.size() - kQoiEnd.size() : 14;
  std::uint32_t run = 0;
  const std::size_t count = std::size_t{width} * height;
  for (std::size_t i = 0; i < count; ++i) {
    if (run > 0) {
      --run;
    } else {
      if (at >= end) throw util::Error("QOI decoding failed: the data ends early");
      const unsigned char op = static_cast<unsigned char>(b[at++]);
      auto need = [&](std::size_t n) {
        if (at + n > end) throw util::Error("QOI decoding failed: the data ends early");
      };
      if (op == kQoiRgb) {
        need(3);
        p.r = static_cast<unsigned char>(b[at]);
        p.g = static_cast<unsigned char>(b[at + 1]);
        p.b = static_cast<unsigned char>(b[at + 2]);
        at += 3;
      } else if (op == kQoiRgba) {
        need(4);
        p = {static_cast<unsigned char>(b[at]), static_cast<unsigned char>(b[at + 1]),
             static_cast<unsigned char>(b[at + 2]), static_cast<unsigned char>(b[at + 3])};
        at += 4;
      } else if ((op & 0xc0) == kQoiIndex) {
        p = seen[op & 0x3f];
      } else if ((op & 0xc0) == kQoiDiff) {
        p.r = static_cast<unsigned char>(p.r + ((op >> 4) & 3) - 2);
        p.g = static_cast<unsigned char>(p.g + ((op >> 2) & 3) - 2);
        p.b = static_cast<unsigned char>(p.b + (op & 3) - 2);
      } else if ((op & 0xc0) == kQoiLuma) {
        need(1);
        const int dg = (op & 0x3f) - 32;
        const auto next = static_cast<unsigned char>(b[at++]);
        p.r = static_cast<unsigned char>(p.r + dg + ((next >> 4) & 0x0f) - 8);
        p.g = static_cast<unsigned char>(p.g + dg);
        p.b = static_cast<unsigned char>(p.b + dg + (next & 0x0f) - 8);
      } else {
        run = op & 0x3f;  // this pixel and `run` more
      }
      seen[qoi_hash(p)] = p;
    }
    char* out = image.pixels.data() + i * 4;
    out[0] = static_cast<char>(p.r);
    out[1] = static_cast<char>(p.g);
    out[2] = static_cast<char>(p.b);
    out[3] = static_cast<char>(channels == 4 ? p.a : 255);
  }
  return image;
}

std::string encode_qoi(const RgbaImage& image) {
  check_encoded_pixels("QOI", image);
  std::string out("qoif");
  put_be32(out, image.width);
  put_be32(out, image.height);
  out.push_back(4);  // RGBA
  out.push_back(0);  // sRGB colours, linear alpha
  std::array<Pixel, 64> seen{};
  Pixel previous{0, 0, 0, 255};
  unsigned run = 0;
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* q = reinterpret_cast<const unsigned char*>(image.pixels.data()) + i * 4;
    const Pixel p{q[0], q[1], q[2], q[3]};
    if (p == previous) {
      if (++run == 62 || i + 1 == count) {
        out.push_back(static_cast<char>(kQoiRun | (run - 1)));
        run = 0;
      }
      continue;
    }
    if (run > 0) {
      out.push_back(static_cast<char>(kQoiRun | (run - 1)));
      run = 0;
    }
    const std::size_t slot = qoi_hash(p);
    if (seen[slot] == p) {
      out.push_back(static_cast<char>(kQoiIndex | slot));
    } else {
      seen[slot] = p;
      if (p.a == previous.a) {
        const auto dr = static_cast<signed char>(p.r - previous.r);
        const auto dg = static_cast<signed char>(p.g - previous.g);
        const auto db = static_cast<signed char>(p.b - previous.b);
        const int rg = dr - dg, bg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          out.push_back(static_cast<char>(kQoiDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dg >= -32 && dg <= 31 && rg >= -8 && rg <= 7 && bg >= -8 && bg <= 7) {
          out.push_back(static_cast<char>(kQoiLuma | (dg + 32)));
          out.push_back(static_cast<char>((rg + 8) << 4 | (bg + 8)));
        } else {
          out.push_back(static_cast<char>(kQoiRgb));
          out.append({static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)});
        }
      } else {
        out.push_back(static_cast<char>(kQoiRgba));
        out.append({static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b),
                    static_cast<char>(p.a)});
      }
    }
    previous = p;
  }
  out.append(kQoiEnd);
  return out;
}

}  // namespace halcyra::platform
