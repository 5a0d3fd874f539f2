// Image files whose headers lie: each is refused with the codec's text before anything of the
// declared size is allocated (the decode budget, or the bytes the pixels need), or decodes
// exactly. The files are made here by small writers after the formats' descriptions.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/image_codec.hpp"
#include "tests/support/bytes_out.hpp"
#include "util/error.hpp"

namespace halcyra::platform {
namespace {

using testing::put_be32;
using testing::put_le16;
using testing::put_le32;
using testing::put_le64;
void float_le(std::string& out, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  put_le32(out, u);
}

// ---- OpenEXR: a single part, scan lines or one level of tiles -------------------------------

constexpr int kHalf = 1, kFloat = 2;

struct ExrChannel {
  std::string name;
  int type;
};

struct ExrFile {
  std::uint32_t width = 1, height = 1;
  std::vector<ExrChannel> channels;  // in the file's (alphabetical) order
  std::uint32_t tile_width = 0, tile_height = 0;  // 0: scan lines
  // The chunks' data, one per chunk (scan lines: one line each, no compression).
  std::vector<std::string> chunks;
};

void attribute(std::string& out, const char* name, const char* type, const std::string& value) {
  out += name;
  out.push_back('\0');
  out += type;
  out.push_back('\0');
  put_le32(out, std::uint32_t(value.size()));
  out += value;
}

std::string box(std::uint32_t width, std::uint32_t height) {
  std::string b;
  put_le32(b, 0);
  put_le32(b, 0);
  put_le32(b, width - 1);
  put_le32(b, height - 1);
  return b;
}

std::string exr_bytes(const ExrFile& f) {
  std::string out("\x76\x2f\x31\x01", 4);
  put_le32(out, f.tile_width ? 0x202 : 2);
  std::string list;
  for (const ExrChannel& c : f.channels) {
    list += c.name;
    list.push_back('\0');
    put_le32(list, std::uint32_t(c.type));
    put_le32(list, 0);  // perceptual treatment and reserved bytes
    put_le32(list, 1);
    put_le32(list, 1);
  }
  list.push_back('\0');
  attribute(out, "channels", "chlist", list);
  attribute(out, "compression", "compression", std::string(1, '\0'));
  attribute(out, "dataWindow", "box2i", box(f.width, f.height));
  attribute(out, "displayWindow", "box2i", box(f.width, f.height));
  attribute(out, "lineOrder", "lineOrder", std::string(1, '\0'));
  std::string one;
  float_le(one, 1.0f);
  attribute(out, "pixelAspectRatio", "float", one);
  attribute(out, "screenWindowCenter", "v2f", std::string(8, '\0'));
  attribute(out, "screenWindowWidth", "float", one);
  if (f.tile_width) {
    std::string tiles;
    put_le32(tiles, f.tile_width);
    put_le32(tiles, f.tile_height);
    tiles.push_back('\0');  // one level, rounded down
    attribute(out, "tiles", "tiledesc", tiles);
  }
  out.push_back('\0');
  std::uint64_t at = out.size() + 8 * f.chunks.size();
  std::string body;
  for (std::size_t i = 0; i < f.chunks.size(); ++i) {
    put_le64(out, at + body.size());
    if (f.tile_width) {
      put_le32(body, std::uint32_t(i));  // tiles along the first row
      put_le32(body, 0);
      put_le32(body, 0);
      put_le32(body, 0);
    } else {
      put_le32(body, std::uint32_t(i));
    }
    put_le32(body, std::uint32_t(f.chunks[i].size()));
    body += f.chunks[i];
  }
  return out + body;
}

// 48 channels of 12 layers, "l00.A" to "l11.R", as the library sorts them.
std::vector<ExrChannel> layered_channels(int type) {
  std::vector<ExrChannel> channels;
  for (int layer = 0; layer < 12; ++layer)
    for (const char* name : {"A", "B", "G", "R"}) {
      char text[8];
      std::snprintf(text, sizeof text, "l%02d.%s", layer, name);
      channels.push_back({text, type});
    }
  return channels;
}

ExrFile huge_exr(std::uint32_t width, std::uint32_t height, std::vector<ExrChannel> channels,
                 bool tiled) {
  ExrFile f;
  f.width = width;
  f.height = height;
  f.channels = std::move(channels);
  if (tiled) {
    f.tile_width = width;
    f.tile_height = height;
  }
  f.chunks = {std::string(16, '\0')};  // far less than the pixels declared
  return f;
}

std::vector<ExrChannel> rgba(int type) {
  return {{"A", type}, {"B", type}, {"G", type}, {"R", type}};
}

// ---- BMP and ICO ---------------------------------------------------------------------------

// A BITMAPINFOHEADER: the size, 24 or 32 bits, uncompressed.
std::string dib_header(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
  std::string d;
  put_le32(d, 40);
  put_le32(d, width);
  put_le32(d, height);
  put_le16(d, 1);
  put_le16(d, bits);
  put_le32(d, 0);  // no compression
  put_le32(d, 0);
  put_le32(d, 2835);
  put_le32(d, 2835);
  put_le32(d, 0);
  put_le32(d, 0);
  return d;
}

std::string bmp_file(std::uint32_t width, std::uint32_t height, const std::string& rows) {
  std::string out("BM");
  put_le32(out, std::uint32_t(54 + rows.size()));
  put_le32(out, 0);
  put_le32(out, 54);
  return out + dib_header(width, height, 24) + rows;
}

// An icon of one entry whose directory gives `length` bytes of data (the data's own by default).
std::string ico_file(std::uint32_t width, std::uint32_t height, const std::string& data,
                     std::size_t length = std::string::npos) {
  std::string out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, 1);
  out.push_back(char(width >= 256 ? 0 : width));
  out.push_back(char(height >= 256 ? 0 : height));
  out.push_back(0);
  out.push_back(0);
  put_le16(out, 1);
  put_le16(out, 32);
  put_le32(out, std::uint32_t(length == std::string::npos ? data.size() : length));
  put_le32(out, 22);
  return out + data;
}

// A 32-bit BMP entry of 2 × 2 pixels: colour rows bottom up, then the mask (top left set).
std::string dib_entry_2x2(bool with_mask) {
  std::string d = dib_header(2, 4, 32);
  const unsigned char bgra[4][4] = {{0, 0, 255, 0}, {0, 255, 0, 0},     // bottom row
                                    {255, 0, 0, 0}, {10, 20, 30, 0}};  // top row
  for (const auto& p : bgra) d.append(reinterpret_cast<const char*>(p), 4);
  if (with_mask) {
    d += std::string("\0\0\0\0", 4);          // bottom mask row: opaque
    d += std::string("\x80\0\0\0", 4);        // top mask row: the first pixel transparent
  }
  return d;
}

// ---- DDS, QOI, PNG, JPEG, PSD --------------------------------------------------------------

std::string dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t flags,
                       std::uint32_t bits, std::uint32_t red_mask) {
  std::string out("DDS ");
  put_le32(out, 124);
  put_le32(out, 0x100f);
  put_le32(out, height);
  put_le32(out, width);
  put_le32(out, width * bits / 8);
  put_le32(out, 0);
  put_le32(out, 0);
  for (int i = 0; i < 11; ++i) put_le32(out, 0);
  put_le32(out, 32);
  put_le32(out, flags);
  put_le32(out, 0);
  put_le32(out, bits);
  put_le32(out, red_mask);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0x1000);
  for (int i = 0; i < 4; ++i) put_le32(out, 0);
  return out;
}

std::string qoi_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("qoif");
  put_be32(out, width);
  put_be32(out, height);
  out += std::string("\4\0", 2);
  return out + std::string("\0\0\0\0\0\0\0\1", 8);
}

// A grey PNG of the size whose image data is a tiny stored deflate block.
std::string png_header_and_tiny_data(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    put_be32(out, std::uint32_t(data.size()));
    out += type;
    out += data;
    put_be32(out, 0);  // the CRC is not what is checked first
  };
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\0\0\0\0", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string("\x78\x01\x01\x01\0\xfe\xff\0", 8));
  chunk("IEND", "");
  return out;
}

std::string jpeg_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\xff\xd8\xff\xc0\x00\x0b\x08", 7);
  out.push_back(char(height >> 8));
  out.push_back(char(height & 0xff));
  out.push_back(char(width >> 8));
  out.push_back(char(width & 0xff));
  out += std::string("\x01\x01\x11\x00\xff\xd9", 6);
  return out;
}

std::string psd_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("8BPS\0\1\0\0\0\0\0\0\0\3", 14);
  put_be32(out, height);
  put_be32(out, width);
  out += std::string("\0\x08\0\x03", 4);             // 8 bits, RGB
  out += std::string(12, '\0');                      // three empty sections
  out += std::string("\0\0", 2);                     // raw samples, none there
  return out;
}

// A TGA header: true colour of 24 bits, raw (type 2) or run-length coded (10), top row first.
std::string tga_header(std::uint32_t width, std::uint32_t height, int type) {
  std::string out(12, '\0');
  out[2] = char(type);
  put_le16(out, width);
  put_le16(out, height);
  out.push_back(24);
  out.push_back(0x20);
  return out;
}

// ---- the cases -----------------------------------------------------------------------------

struct Refused {
  const char* name;
  std::string bytes;
  const char* text;  // what the error begins with
  const char* says;  // and what it says further on
};

std::vector<Refused> refused_cases() {
  std::vector<Refused> cases = {
      {"EXR scan line 134217728x1 FLOAT", exr_bytes(huge_exr(134217728, 1, rgba(kFloat), false)),
       "OpenEXR decoding failed: 134217728x1 pixels need", "decode budget"},
      {"EXR scan line 134217728x1 HALF", exr_bytes(huge_exr(134217728, 1, rgba(kHalf), false)),
       "OpenEXR decoding failed: 134217728x1 pixels need", "decode budget"},
      {"EXR tiled 16384x8192 FLOAT", exr_bytes(huge_exr(16384, 8192, rgba(kFloat), true)),
       "OpenEXR decoding failed: 16384x8192 pixels need", "decode budget"},
      {"EXR 48 layered channels", exr_bytes(huge_exr(134217728, 1, layered_channels(kHalf), false)),
       "OpenEXR decoding failed: 134217728x1 pixels need", "decode budget"},
      {"EXR within the budget, chunks missing",
       [] {
         ExrFile f = huge_exr(4096, 4096, rgba(kHalf), false);
         f.chunks.clear();  // a chunk table of 4096 offsets, none there
         return exr_bytes(f);
       }(),
       "OpenEXR decoding failed: the data is cut short", "bytes where the picture needs"},
      {"BMP 65536x2048 without rows", bmp_file(65536, 2048, ""),
       "BMP decoding failed: 65536x2048 pixels need 1024 MiB", "decode budget"},
      {"BMP 4096x2048 without rows", bmp_file(4096, 2048, ""),
       "BMP decoding failed: the data is cut short", "needs at least 25165878"},
      {"BMP 2x2 missing its last row", bmp_file(2, 2, std::string(8, '\x11')),
       "BMP decoding failed: the data is cut short", "needs at least 68"},
      {"ICO entry 65536x2048 without rows", ico_file(0, 0, dib_header(65536, 4096, 24)),
       "ICO decoding failed: the data is cut short", "needs at least 402653224"},
      {"ICO entry 256x256 without rows", ico_file(256, 256, dib_header(256, 512, 32)),
       "ICO decoding failed: the data is cut short", "needs at least 262184"},
      {"ICO entry cut short", ico_file(2, 2, dib_entry_2x2(true).substr(0, 50)),
       "ICO decoding failed: the data is cut short", "needs at least 56"},
      {"ICO image length inside the mask", ico_file(2, 2, dib_entry_2x2(true).substr(0, 60)),
       "ICO decoding failed: an image length of 60 bytes", "transparency mask"},
      {"ICO PNG entry cut short",
       [] {
         const std::string png = encode_png(RgbaImage{3, 3, std::string(36, '\x40')});
         return ico_file(3, 3, png.substr(0, png.size() - 12));
       }(),
       "ICO decoding failed: the PNG entry is cut short", "image length"},
      {"DDS 16384x8192 without pixels", dds_header(16384, 8192, 0x41, 32, 0xff0000),
       "DDS decoding failed: the data is cut short", "needs at least 536871040"},
      {"QOI 16384x8192 without operations", qoi_header_only(16384, 8192),
       "QOI decoding failed: the data is cut short", "bytes where"},
      {"QOI over the budget", qoi_header_only(65536, 65536),
       "QOI decoding failed: 65536x65536 pixels need", "decode budget"},
      {"PNG 4000x4000 of 8 bytes of data", png_header_and_tiny_data(4000, 4000),
       "PNG decoding failed: the data is cut short", "needs at least 15507"},
      {"PNG over the budget", png_header_and_tiny_data(16384, 16384),
       "PNG decoding failed: 16384x16384 pixels need", "decode budget"},
      {"JPEG 4000x4000 of a header only", jpeg_header_only(4000, 4000),
       "JPEG decoding failed: the data is cut short", "needs at least"},
      {"JPEG over the budget", jpeg_header_only(65000, 65000),
       "JPEG decoding failed: 65000x65000 pixels need", "decode budget"},
      {"PSD 4000x4000 without samples", psd_header_only(4000, 4000),
       "PSD decoding failed: the data is cut short", "needs at least 48000040"},
      {"TGA 4000x4000 without samples", tga_header(4000, 4000, 2),
       "TGA decoding failed: the data is cut short", "needs at least 48000018"},
      {"TGA run-length coded without packets", tga_header(4000, 4000, 10),
       "TGA decoding failed: the data is cut short", "needs at least 500018"},
  };
  return cases;
}

// The peak resident memory of a child that runs `work`, in KiB (ru_maxrss of the child).
long child_peak_kib(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      work();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

TEST(ImageDecodeBudget, LyingHeadersAreRefusedBeforeAllocating) {
  for (const Refused& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    std::string error;
    try {
      (void)decode_image_rgba(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const util::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The PNG reader of files (libpng) counts the same way.
  EXPECT_THROW(decode_png(png_header_and_tiny_data(4000, 4000)), util::Error);
}

// A decode that is refused holds no more memory than one that does nothing: measured in a
// child process for the largest declared sizes (the figures are printed).
TEST(ImageDecodeBudget, RefusalsHoldLittleMemory) {
  // Loads the libraries first, so the baseline holds them too.
  (void)decode_image_rgba(encode_exr(RgbaImage{1, 1, std::string(4, '\x7f')}));
  const long baseline = child_peak_kib([] {});
  ASSERT_GT(baseline, 0);
  for (const Refused& c : refused_cases()) {
    const long peak = child_peak_kib([&] { (void)decode_image_rgba(c.bytes); });
    std::printf("%-40s %zu bytes: peak %ld KiB, %+ld KiB over a child doing nothing\n", c.name,
                c.bytes.size(), peak, peak - baseline);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - baseline, 64 * 1024) << c.name;
#endif
  }
  // The measure sees a decode that does hold its picture: 4096 × 4096 RGBA, 64 MiB.
  const std::string honest =
      encode_qoi(RgbaImage{4096, 4096, std::string(std::size_t{4096} * 4096 * 4, '\x20')});
  const long peak = child_peak_kib([&] { (void)decode_image_rgba(honest); });
  std::printf("%-40s %zu bytes: peak %ld KiB, %+ld KiB over a child doing nothing\n",
              "QOI 4096x4096 decoded", honest.size(), peak, peak - baseline);
  EXPECT_GT(peak - baseline, 60 * 1024);
}

// Files that show the readers count rows, layers and masks right: each decodes exactly.
TEST(ImageDecodeBudget, HonestFilesDecodeExactly) {
  struct Decoded {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  };
  // Layered channels: the first layer fills the picture (alphabetical: A, B, G, R of l00).
  ExrFile layered;
  layered.width = 2;
  layered.height = 1;
  layered.channels = layered_channels(kFloat);
  std::string line;
  for (const ExrChannel& c : layered.channels) {
    const bool first = c.name.starts_with("l00.");
    const float v = !first ? 0.25f : c.name == "l00.R" || c.name == "l00.A" ? 1.0f
                                 : c.name == "l00.B"                       ? 0.5f
                                                                           : 0.0f;
    float_le(line, v);
    float_le(line, c.name == "l00.G" ? 1.0f : v);
  }
  layered.chunks = {line};
  // A BMP whose rows are padded to four bytes, the last row without its padding.
  std::string rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + "\x07\x08\x09\x0a\x0b\x0c";
  std::string luminance = dds_header(4, 1, 0x20000, 8, 0xff000000) + std::string("\x00\x40\x80\xff", 4);
  const Decoded cases[] = {
      {"EXR layered", exr_bytes(layered), 2, 1, {255, 0, 188, 255, 255, 255, 188, 255}},
      {"BMP", bmp_file(2, 2, rows), 2, 2,
       {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
      {"ICO entry with its mask", ico_file(2, 2, dib_entry_2x2(true)), 2, 2,
       {0, 0, 255, 0, 30, 20, 10, 255, 255, 0, 0, 255, 0, 255, 0, 255}},
      {"ICO entry without a mask", ico_file(2, 2, dib_entry_2x2(false)), 2, 2,
       {0, 0, 255, 255, 30, 20, 10, 255, 255, 0, 0, 255, 0, 255, 0, 255}},
      {"TGA", tga_header(2, 1, 2) + "\x01\x02\x03\x04\x05\x06", 2, 1,
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"DDS luminance, mask 0xff000000", luminance, 4, 1,
       {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image;
    try {
      image = decode_image_rgba(c.bytes);
    } catch (const util::Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end()), c.rgba);
    const auto size = read_image_size(c.bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
  }
}

}  // namespace
}  // namespace halcyra::platform
