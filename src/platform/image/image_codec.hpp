// Still images in memory as 8-bit RGBA, and the PNG codec (libpng, loaded on first use, so a
// start that never touches an image does not load it). Files are decoded by their extension:
// content of another format fails, so a PNG named ".jpg" is refused rather than taken as a PNG.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace halcyra::platform {

// What ends a decode before its end: the caller's stop (a workflow node's token, raised when
// its time limit passed or its run stopped) or a deadline. The long decoders look at it as they
// go (JPEG at every row of every scan, PNG at every row), so a decode nobody waits for any more
// spends no time after; one so ended throws util::Error "FORMAT decoding failed: stopped (...)".
struct DecodeStop {
  std::stop_token token;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool requested() const {
    return token.stop_requested() || (deadline != std::chrono::steady_clock::time_point::max() &&
                                      std::chrono::steady_clock::now() >= deadline);
  }
};

// The most scans a progressive JPEG may have: a camera's or an encoder's have at most a few
// tens; past this the file is refused ("JPEG decoding failed: more than 100 scans"), so a file
// of thousands of scans costs what a hundred do.
inline constexpr int kMaxJpegScans = 100;
// libpng's bound on any one chunk it allocates (a text, a profile, a palette); text and ICC
// chunks are never inflated or kept at all.
inline constexpr std::uint64_t kPngChunkMallocMax = 8ull << 20;

// Width × height pixels, 4 bytes each (red, green, blue, alpha), rows from top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};

// Decodes PNG bytes of any colour type and depth into 8-bit RGBA through libpng, row by row
// (16-bit samples keep their high byte, gamma is left as stored), within the decode budget:
// the picture, two rows and libpng's bounded chunk memory (kPngChunkMallocMax; text, ICC and
// unknown chunks skipped unread). Throws util::Error with the decoder's text.
RgbaImage decode_png(std::string_view bytes, const DecodeStop& stop = {});

// Encodes the pixels as a lossless 8-bit RGBA PNG (colour type 6), through PngRowWriter (no
// ancillary chunk, adaptive row filters); with fast_compression deflate at its fastest level
// (larger files, for big images wanted soon). Throws util::Error when the pixel count does not
// match the size or the encoder fails.
std::string encode_png(const RgbaImage& image, bool fast_compression = false);

// Encodes 8-bit grey pixels (one byte each, rows top to bottom) as a grey PNG (colour type 0).
// Throws util::Error as encode_png does.
std::string encode_png_grey(std::string_view grey, std::uint32_t width, std::uint32_t height);

// Opens the file and decodes it as the format its extension names, in any letter case: ".png"
// (libpng), ".jpg"/".jpeg", ".bmp", ".gif", ".webp", ".tif"/".tiff", ".psd", ".hdr", ".pic",
// ".pnm"/".pgm"/".ppm", ".tga", ".ico", ".qoi", ".dds" and ".exr" (as decode_image_rgba).
// Throws util::Error: the system's text when the file cannot be read (a folder included),
// "unsupported image format: EXT" for other extensions, "FORMAT decoding failed: not a FORMAT
// image" for content of another format (a PNG named ".jpg"), the decoder's text for damaged
// content.
RgbaImage decode_image_file(const std::filesystem::path& path, const DecodeStop& stop = {});

// Pixels as a decoder gave them: 1 to 4 channels of 8 bits (grey, grey + alpha, RGB, RGBA).
struct DecodedPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::string pixels;
};
// Decodes image bytes by their content, whatever name or type they came with: PNG through
// libpng (decode_png), JPEG through libjpeg-turbo (decode_jpeg), WebP through libwebp, TIFF
// through libtiff, OpenEXR through libOpenEXRCore, ICO, QOI and DDS by the codec's own readers,
// GIF (first frame), BMP, TGA, PSD, HDR, PIC and PNM through stb_image.
// `channels` 0 keeps the decoder's channels, 4 gives RGBA. Every reader checks what the file
// declares before it allocates: a decode whose buffers together (the picture, the decoder's
// copies, rows, chunks and channels) would exceed kDecodeBudgetBytes is refused ("FORMAT
// decoding failed: WxH pixels need N MiB, more than the 512 MiB decode budget"), and so is a
// file too short for the pixels it declares ("FORMAT decoding failed: the data is cut short
// ..."): missing rows are never made up. Throws util::Error with the decoder's text.
inline constexpr std::uint64_t kDecodeBudgetBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxDecodedPixels = kDecodeBudgetBytes / 4;  // RGBA alone
DecodedPixels decode_image_content(std::string_view bytes, int channels = 0,
                                   const DecodeStop& stop = {});
RgbaImage decode_image_rgba(std::string_view bytes, const DecodeStop& stop = {});
// JPEG through libjpeg-turbo (loaded on first use): `channels` 0 gives grey or RGB as the file
// holds, 4 RGBA (CMYK made RGB). Counted as it works: the picture at its channels, and for a
// progressive (or multi-scan) file the coefficients it keeps, 2 bytes a sample (a 4:2:0 photo
// 3 bytes a pixel), so a 61 MP camera photo needs about 410 MiB progressive, 235 MiB baseline.
// At most kMaxJpegScans scans; a file cut short is refused, never made up; `stop` looked at
// every row. Throws util::Error with the library's text.
DecodedPixels decode_jpeg(std::string_view bytes, int channels = 0, const DecodeStop& stop = {});
// BMP (24-bit, laid on white) and TGA (32-bit RGBA) of the pixels through stb_image_write.
// Throws util::Error.
std::string encode_bmp_on_white(const RgbaImage& image);
std::string encode_tga(const RgbaImage& image);
// Resizing: platform::resize_image in resize.hpp, the one resampler.
// Lossless WebP of the pixels. Throws util::Error with the encoder's text.
std::string encode_webp_lossless(const RgbaImage& image);
// A baseline JPEG of the pixels laid on white (alpha blended away). Throws util::Error.
std::string encode_jpeg_on_white(const RgbaImage& image, int quality);
// A GIF through giflib (loaded on first use): up to 255 opaque colours exactly, more reduced by
// median cut; alpha below half becomes the transparent colour. Throws util::Error.
std::string encode_gif(const RgbaImage& image);
// A TIFF through libtiff (loaded on first use): RGBA, LZW-compressed. Throws util::Error.
std::string encode_tiff(const RgbaImage& image);
// TIFF bytes ("II*\0" or "MM\0*" first), decoded by libtiff into RGBA; the libtiff text when
// they do not decode. decode_image_content hands TIFF bytes here.
bool is_tiff(std::string_view bytes);
RgbaImage decode_tiff(std::string_view bytes);

// ICO (and CUR): a directory of BMP and PNG entries, of which the largest is decoded; written
// as one PNG entry, at most 256 × 256 pixels. Throws util::Error.
bool is_ico(std::string_view bytes);
RgbaImage decode_ico(std::string_view bytes);
std::string encode_ico(const RgbaImage& image);
// QOI ("qoif" first), read and written by the codec itself. Throws util::Error.
bool is_qoi(std::string_view bytes);
RgbaImage decode_qoi(std::string_view bytes);
std::string encode_qoi(const RgbaImage& image);
// DDS ("DDS " first): the top level of uncompressed RGB, luminance and alpha layouts (any bit
// masks, DX10's 8-bit RGBA and BGRA among them; 8-bit luminance is the byte whatever its mask)
// and of BC1, BC2 and BC3 (DXT1 to DXT5) blocks; written uncompressed as 32-bit BGRA. Throws
// util::Error.
bool is_dds(std::string_view bytes);
RgbaImage decode_dds(std::string_view bytes);
std::string encode_dds(const RgbaImage& image);
// OpenEXR through libOpenEXRCore (loaded on first use): the first part's R, G, B and A (or Y)
// channels (one of each: a name without a layer, else the first layer's) of a scan-line or
// tiled image, linear light made 8-bit sRGB; written as half floats, ZIP-compressed scan
// lines, the colours made linear. Throws util::Error with the
// library's text ("the OpenEXR codec is not available" without the library).
bool is_exr(std::string_view bytes);
RgbaImage decode_exr(std::string_view bytes);
std::string encode_exr(const RgbaImage& image);

// The width and height of an image file, read without decoding its pixels, the format taken
// from the extension as decode_image_file does, from the file's bytes (all of them: no format
// depends on a window of its start, so an icon whose entries lie far in is sized too).
// "unsupported image format: EXT" for other extensions, "FORMAT decoding failed: not a FORMAT
// image" for content of another format, "FORMAT decoding failed: the size cannot be read" for
// a damaged header.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ImageSize read_image_file_size(const std::filesystem::path& path);
// The width and height the bytes' header claims, read without decoding (by content, as
// decode_image_content); none when no decoder recognises them.
std::optional<ImageSize> read_image_size(std::string_view bytes);
// The size a TIFF's first directory gives; none when libtiff cannot read it.
std::optional<ImageSize> read_tiff_size(std::string_view bytes);
// The sizes the other formats' headers give; none when the bytes are not such an image.
std::optional<ImageSize> read_ico_size(std::string_view bytes);
std::optional<ImageSize> read_qoi_size(std::string_view bytes);
std::optional<ImageSize> read_dds_size(std::string_view bytes);
std::optional<ImageSize> read_exr_size(std::string_view bytes);

// The pixels and compression of a PngRowWriter into memory.
struct PngRowFormat {
  bool grey = false;              // one grey byte per pixel (colour type 0), not RGBA
  bool fast_compression = false;  // deflate at level 1 instead of 6
};

// The one PNG encoder: an 8-bit PNG (no interlacing, no ancillary chunk, adaptive row filters,
// deflate level 6 unless fast) written row by row into a file or into memory, so a tall image
// never has to be held whole. Each step throws util::Error with the encoder's or system's
// text; a writer that failed is done.
class PngRowWriter {
 public:
  // RGBA into the file: starts it beside the path; finish puts it in the path's place, so a
  // writer that fails or is dropped leaves a file that was there as it was. Throws util::Error
  // with the system's text.
  PngRowWriter(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);
  // Appends the PNG to *out, which must outlive the writer (a pointer, so that a path held
  // in a string never picks this form).
  PngRowWriter(std::string* out, std::uint32_t width, std::uint32_t height,
               PngRowFormat format = {});
  ~PngRowWriter();
  PngRowWriter(const PngRowWriter&) = delete;
  PngRowWriter& operator=(const PngRowWriter&) = delete;

  // The header for the whole image; before the first row.
  void write_header();
  // One row of width × 4 bytes (width bytes when grey).
  void write_row(std::string_view rgba_row);
  // Ends the image once every row is written and closes the file (if any).
  void finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::platform
