// Pictures the image tests make and measure: camera-sized JPEG files written row by row through
// libjpeg (baseline or progressive, 4:2:0 as cameras write them), a progressive JPEG of many
// scans, a PNG of many compressed texts, a sparse file of gigabytes, and the peak resident memory
// of the process around some work. A test that includes this links libjpeg and zlib (`jpeg z`).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "tests/support/bytes_out.hpp"

#include "tests/support/resident_memory.hpp"

namespace halcyra::testing {

// A photo-like JPEG of width × height (smooth colour ramps and a fine pattern, so it is neither
// empty nor random), written a row at a time: the writer never holds the picture.
inline void write_camera_jpeg(const std::filesystem::path& path, std::uint32_t width,
                              std::uint32_t height, bool progressive, int quality = 85) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path.string());
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // 4:2:0
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  info.dct_method = JDCT_IFAST;
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * 3);
  while (info.next_scanline < height) {
    const std::uint32_t y = info.next_scanline;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 255 / width);
      row[x * 3 + 1] = static_cast<unsigned char>(y * 255 / height);
      row[x * 3 + 2] = static_cast<unsigned char>(((x >> 3) ^ (y >> 3)) & 1 ? 200 : 40);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// A progressive JPEG of `scans` scans: a picture coded progressively whose last scan (the top
// AC coefficient of the blue chroma, zero in every block: a few bytes of end-of-band runs) is
// repeated until the file holds that many. libjpeg reads each repeat as a scan of its own.
inline std::string many_scans_jpeg(std::uint32_t width, std::uint32_t height, int scans) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // DC of all, then Y, Cr and Cb's bands 1-62, and Cb's band 63 last.
  static jpeg_scan_info script[5];
  script[0] = {3, {0, 1, 2, 0}, 0, 0, 0, 0};
  script[1] = {1, {0}, 1, 63, 0, 0};
  script[2] = {1, {2}, 1, 63, 0, 0};
  script[3] = {1, {1}, 1, 62, 0, 0};
  script[4] = {1, {1}, 63, 63, 0, 0};
  info.scan_info = script;
  info.num_scans = 5;
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * 3);
  while (info.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x);
      row[x * 3 + 1] = static_cast<unsigned char>(info.next_scanline);
      row[x * 3 + 2] = 128;
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  // The last SOS marker and its data, up to the EOI at the end.
  const std::size_t last = jpeg.rfind("\xff\xda");
  const std::size_t end = jpeg.size() - 2;
  const std::string scan = jpeg.substr(last, end - last);
  std::string bytes = jpeg.substr(0, end);
  bytes.reserve(bytes.size() + scan.size() * std::size_t(scans - 5) + 2);
  for (int i = 5; i < scans; ++i) bytes += scan;
  return bytes + "\xff\xd9";
}

inline std::string png_chunk(const char* type, const std::string& data) {
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  chunk += body;
  put_be32(chunk, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return chunk;
}

// A 16 × 16 grey PNG carrying `texts` zTXt chunks, each `inflated` bytes of text deflated to a
// few kilobytes: kept as a decoder inflates them, they would cost texts × inflated bytes.
inline std::string png_of_compressed_texts(int texts, std::size_t inflated) {
  std::string ihdr;
  put_be32(ihdr, 16);
  put_be32(ihdr, 16);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  std::string rows;
  for (int y = 0; y < 16; ++y) rows += std::string(1, '\0') + std::string(16, char(y * 16));
  auto deflated = [](const std::string& raw) {
    uLongf length = compressBound(uLong(raw.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length,
              reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    out.resize(length);
    return out;
  };
  const std::string text = deflated(std::string(inflated, 'a'));
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
  for (int i = 0; i < texts; ++i)
    png += png_chunk("zTXt", "Comment" + std::string(1, '\0') + std::string(1, '\0') + text);
  return png + png_chunk("IDAT", deflated(rows)) + png_chunk("IEND", "");
}

// A file of `bytes` bytes that takes no room: a hole, its first bytes a PNG signature.
inline void write_sparse_file(const std::filesystem::path& path, std::uint64_t bytes) {
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8);
  }
  if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0)
    throw std::runtime_error("cannot size " + path.string());
}

}  // namespace halcyra::testing
