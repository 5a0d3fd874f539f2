#include "platform/image/image_codec.hpp"

#include <unistd.h>

#include <memory>

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/image/image_bytes.hpp"
#include "platform/libraries/lazy_library.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::platform {
namespace {

const LazyLibrary& png_library() {
  static const LazyLibrary library("libpng16.so.16");
  return library;
}

#define HALCYRA_PNG(name) HALCYRA_LAZY_FUNCTION(png_library(), name)

void require_png_library() {
  if (!HALCYRA_PNG(png_create_read_struct) || !HALCYRA_PNG(png_set_chunk_malloc_max))
    throw util::Error("the PNG codec is not available: libpng16.so.16 cannot be loaded");
}

// A read in progress: the bytes it reads from, the stop it looks at and libpng's text.
struct PngReader {
  std::string_view bytes;
  std::size_t at = 0;
  const DecodeStop* stop = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = {};
};

[[noreturn]] void png_read_error(png_structp png, png_const_charp text) {
  auto* reader = static_cast<PngReader*>(HALCYRA_PNG(png_get_error_ptr)(png));
  std::snprintf(reader->message, sizeof reader->message, "%s", text ? text : "libpng error");
  HALCYRA_PNG(png_longjmp)(png, 1);
  std::abort();  // png_longjmp does not return
}

void png_read_warning(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep data, png_size_t size) {
  auto* reader = static_cast<PngReader*>(HALCYRA_PNG(png_get_io_ptr)(png));
  if (size > reader->bytes.size() - reader->at)
    HALCYRA_PNG(png_error)(png, "the data is cut short (the file ends before the picture does)");
  std::memcpy(data, reader->bytes.data() + reader->at, size);
  reader->at += size;
}

jmp_buf& read_jump_buffer(png_structp png) {
  return *HALCYRA_PNG(png_set_longjmp_fn)(png, &longjmp, sizeof(jmp_buf));
}

// The chunks nothing here uses, never inflated nor kept (their memory is what a file of a
// thousand compressed texts would cost); every chunk libpng does not know is skipped too.
constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0hIST\0tIME\0";

// Everything that may jump lives here, with no object that needs destroying on the way out:
// the header, then the picture row by row into `out`, sized in between (`size` is called
// once the header is read and sizes the picture or throws).
template <class Size>
bool png_read_rows(PngReader& r, RgbaImage& out, Size size) {
  if (setjmp(read_jump_buffer(r.png))) return false;
  HALCYRA_PNG(png_set_user_limits)(r.png, 0x7fffffff, 0x7fffffff);
  HALCYRA_PNG(png_set_chunk_malloc_max)(r.png, kPngChunkMallocMax);
  HALCYRA_PNG(png_set_chunk_cache_max)(r.png, 128);
  HALCYRA_PNG(png_set_keep_unknown_chunks)(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  HALCYRA_PNG(png_set_keep_unknown_chunks)(r.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                                           sizeof kSkippedChunks / 5);
  HALCYRA_PNG(png_set_read_fn)(r.png, &r, png_read_from_memory);
  HALCYRA_PNG(png_read_info)(r.png, r.info);
  const png_uint_32 width = HALCYRA_PNG(png_get_image_width)(r.png, r.info);
  const png_uint_32 height = HALCYRA_PNG(png_get_image_height)(r.png, r.info);
  const int colour = HALCYRA_PNG(png_get_color_type)(r.png, r.info);
  // To 8-bit RGBA: palettes and small greys widened, tRNS made alpha, 16 bits cut to their
  // high byte, grey made RGB, opaque pictures given an opaque alpha.
  HALCYRA_PNG(png_set_expand)(r.png);
  HALCYRA_PNG(png_set_strip_16)(r.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) HALCYRA_PNG(png_set_gray_to_rgb)(r.png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 &&
      !HALCYRA_PNG(png_get_valid)(r.png, r.info, PNG_INFO_tRNS))
    HALCYRA_PNG(png_set_filler)(r.png, 0xff, PNG_FILLER_AFTER);
  const int passes = HALCYRA_PNG(png_set_interlace_handling)(r.png);
  HALCYRA_PNG(png_read_update_info)(r.png, r.info);
  if (HALCYRA_PNG(png_get_rowbytes)(r.png, r.info) != std::size_t{width} * 4)
    HALCYRA_PNG(png_error)(r.png, "unexpected row layout");
  size(width, height);
  auto read_row = HALCYRA_PNG(png_read_row);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      if (r.stop && r.stop->requested())
        HALCYRA_PNG(png_error)(r.png, "stopped (the caller's time is up)");
      read_row(r.png, reinterpret_cast<png_bytep>(out.pixels.data()) + std::size_t{y} * width * 4,
               nullptr);
    }
  return true;
}

}  // namespace

RgbaImage decode_png(std::string_view bytes, const DecodeStop& stop) {
  // Counted before libpng allocates: the RGBA picture, its working rows and the most libpng
  // may allocate for one chunk.
  if (const auto layout = image_bytes::png_layout(bytes)) {
    image_bytes::DecodeBudget("PNG", layout->width, layout->height)
        .hold(image_bytes::png_row_bytes(*layout), 2)
        .hold(kPngChunkMallocMax, 1)
        .check();
    image_bytes::require_png_data(*layout);
  } else {
    throw util::Error("PNG decoding failed: not a PNG image");
  }
  require_png_library();
  PngReader reader;
  reader.bytes = bytes;
  reader.stop = &stop;
  reader.png = HALCYRA_PNG(png_create_read_struct)(PNG_LIBPNG_VER_STRING, &reader,
                                                   png_read_error, png_read_warning);
  if (!reader.png) throw util::Error("PNG decoding failed: png_create_read_struct failed");
  reader.info = HALCYRA_PNG(png_create_info_struct)(reader.png);
  RgbaImage out;
  bool ok = false;
  try {
    if (!reader.info) throw util::Error("PNG decoding failed: png_create_info_struct failed");
    ok = png_read_rows(reader, out, [&out](png_uint_32 width, png_uint_32 height) {
      out.width = width;
      out.height = height;
      out.pixels.resize(std::size_t{width} * height * 4);
    });
  } catch (...) {
    HALCYRA_PNG(png_destroy_read_struct)(&reader.png, &reader.info, nullptr);
    throw;
  }
  HALCYRA_PNG(png_destroy_read_struct)(&reader.png, &reader.info, nullptr);
  if (!ok) throw util::Error(std::string("PNG decoding failed: ") + reader.message);
  return out;
}

namespace {

void check_png_pixels(std::uint32_t width, std::uint32_t height, std::size_t bytes,
                      unsigned channels, const char* kind) {
  if (std::uint64_t(width) * height * channels != bytes)
    throw util::Error("PNG encoding failed: " + std::to_string(bytes) + " bytes do not make " +
                      std::to_string(width) + "x" + std::to_string(height) + " " + kind +
                      " pixels");
  if (width == 0 || height == 0) throw util::Error("PNG encoding failed: the image is empty");
}

// Every PNG made in memory goes through the row writer, as the streamed files do.
std::string encode_rows(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                        PngRowFormat format) {
  std::string out;
  try {
    PngRowWriter writer(&out, width, height, format);
    writer.write_header();
    const std::size_t row = std::size_t(width) * (format.grey ? 1 : 4);
    for (std::uint32_t y = 0; y < height; ++y) writer.write_row(pixels.substr(y * row, row));
    writer.finish();
  } catch (const util::Error& e) {
    throw util::Error(std::string("PNG encoding failed: ") + e.what());
  }
  return out;
}

}  // namespace

std::string encode_png(const RgbaImage& image, bool fast_compression) {
  check_png_pixels(image.width, image.height, image.pixels.size(), 4, "RGBA");
  return encode_rows(image.pixels, image.width, image.height,
                     {.grey = false, .fast_compression = fast_compression});
}

std::string encode_png_grey(std::string_view grey, std::uint32_t width, std::uint32_t height) {
  check_png_pixels(width, height, grey.size(), 1, "grey");
  return encode_rows(grey, width, height, {.grey = true, .fast_compression = false});
}

namespace {

bool starts_with(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP";
}

// The formats a file is decoded as by its extension, each with what the start of its content
// holds; TGA has no mark of its own, so it is any content that shows none of the others.
struct ContentFormat {
  const char* name;
  const char* extensions[3];  // the first ones, the rest null
  bool (*shows)(std::string_view bytes);
};

bool shows_other_format(std::string_view bytes);

const ContentFormat kContentFormats[] = {
    {"PNG", {".png"}, [](std::string_view b) { return starts_with(b, "\x89PNG\r\n\x1a\n"); }},
    {"JPEG", {".jpg", ".jpeg"}, [](std::string_view b) { return starts_with(b, "\xff\xd8\xff"); }},
    {"BMP", {".bmp"}, [](std::string_view b) { return starts_with(b, "BM"); }},
    {"GIF", {".gif"},
     [](std::string_view b) { return starts_with(b, "GIF87a") || starts_with(b, "GIF89a"); }},
    {"WebP", {".webp"}, is_webp},
    {"TIFF", {".tif", ".tiff"}, is_tiff},
    {"PSD", {".psd"}, [](std::string_view b) { return starts_with(b, "8BPS"); }},
    {"HDR", {".hdr"},
     [](std::string_view b) { return starts_with(b, "#?RADIANCE\n") || starts_with(b, "#?RGBE\n"); }},
    {"PIC", {".pic"}, [](std::string_view b) { return starts_with(b, "\x53\x80\xf6\x34"); }},
    {"PNM", {".pnm", ".pgm", ".ppm"},
     [](std::string_view b) { return starts_with(b, "P5") || starts_with(b, "P6"); }},
    {"ICO", {".ico"}, is_ico},
    {"QOI", {".qoi"}, is_qoi},
    {"DDS", {".dds"}, is_dds},
    {"OpenEXR", {".exr"}, is_exr},
    {"TGA", {".tga"}, [](std::string_view b) { return !b.empty() && !shows_other_format(b); }},
};

bool shows_other_format(std::string_view bytes) {
  for (const ContentFormat& format : kContentFormats)
    if (std::string_view(format.name) != "TGA" && format.shows(bytes)) return true;
  return false;
}

// The format the path's extension names, in any letter case.
const ContentFormat& format_of_extension(const std::filesystem::path& path) {
  std::string extension = util::to_ascii_lower(path.extension().string());
  for (const ContentFormat& candidate : kContentFormats)
    for (const char* name : candidate.extensions)
      if (name && extension == name) return candidate;
  throw util::Error("unsupported image format: " +
                    (extension.empty() ? std::string("(no extension)") : extension));
}

[[noreturn]] void refuse_other_content(const ContentFormat& format) {
  throw util::Error(std::string(format.name) + " decoding failed: not a " + format.name + " image");
}

}  // namespace

namespace {

// The file's bytes, no more than one decode may hold: a file past the decode budget is refused
// before it is read whole, however large it is.
std::string read_image_bytes(const std::filesystem::path& path, const ContentFormat& format) {
  try {
    return util::read_file(path, kDecodeBudgetBytes);
  } catch (const util::FileError& failure) {
    if (failure.error_number() == EFBIG)
      throw util::Error(std::string(format.name) + " decoding failed: the file holds more than the " +
                        std::to_string(kDecodeBudgetBytes >> 20) + " MiB decode budget");
    throw util::Error(failure.what());
  }
}

}  // namespace

RgbaImage decode_image_file(const std::filesystem::path& path, const DecodeStop& stop) {
  const ContentFormat* format = &format_of_extension(path);
  std::string bytes = read_image_bytes(path, *format);
  if (std::string_view(format->name) == "PNG") return decode_png(bytes, stop);
  // The content decoder goes by what the bytes are: refuse a file that is not what its name says.
  if (!format->shows(bytes)) refuse_other_content(*format);
  return decode_image_rgba(bytes, stop);
}

// The size is read from the whole file, never from a window of its start: a format may keep
// it anywhere (a TIFF's directory after its strips), and a format may need all of its
// structure to be recognised (an ICO's directory entries, each with its data inside the file).
// The file's bytes are read, never its pixels decoded.
ImageSize read_image_file_size(const std::filesystem::path& path) {
  const ContentFormat& format = format_of_extension(path);
  const std::string bytes = read_image_bytes(path, format);
  if (!format.shows(bytes)) refuse_other_content(format);
  std::optional<ImageSize> size = read_image_size(bytes);
  if (!size)
    throw util::Error(std::string(format.name) + " decoding failed: the size cannot be read");
  return *size;
}

}  // namespace halcyra::platform

// ---- the row-streaming writer ------------------------------------------------------

namespace halcyra::platform {

// libpng reports failures by calling the error function, which must not return: it keeps the
// text and jumps back to the setjmp of the step that failed. The steps hold no C++ objects
// with destructors across the jump.
struct PngRowWriter::State {
  // The image goes to a temporary beside the target, which takes its place only when finished.
  std::unique_ptr<util::AtomicReplacement> replacement;
  std::FILE* file = nullptr;
  std::string* memory = nullptr;  // the PNG appended here instead of a file
  PngRowFormat format;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows = 0;  // written so far
  std::uint64_t reported = 0;  // bytes of the file whose write-back was asked for
  bool failed = false;
  char message[256] = {};
};

namespace {

[[noreturn]] void png_write_error(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngRowWriter::State*>(HALCYRA_PNG(png_get_error_ptr)(png));
  std::snprintf(state->message, sizeof state->message, "%s", text ? text : "libpng error");
  HALCYRA_PNG(png_longjmp)(png, 1);
  std::abort();  // png_longjmp does not return
}

void png_write_warning(png_structp, png_const_charp) {}

void png_write_to_memory(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<PngRowWriter::State*>(HALCYRA_PNG(png_get_io_ptr)(png));
  try {
    state->memory->append(reinterpret_cast<const char*>(data), size);
  } catch (const std::exception&) {
    HALCYRA_PNG(png_error)(png, "out of memory for the PNG");
  }
}

void png_flush_memory(png_structp) {}

jmp_buf& jump_buffer(png_structp png) {
  return *HALCYRA_PNG(png_set_longjmp_fn)(png, &longjmp, sizeof(jmp_buf));
}

// Runs one libpng step; false when libpng reported a failure (its text in state.message).
template <class Step>
bool png_step(PngRowWriter::State& state, Step step) {
  if (setjmp(jump_buffer(state.png))) {
    state.failed = true;
    return false;
  }
  step();
  return true;
}

void check(PngRowWriter::State& state, bool ok) {
  if (!ok) throw util::Error(state.message[0] ? state.message : "libpng error");
}

}  // namespace

PngRowWriter::PngRowWriter(const std::filesystem::path& path, std::uint32_t width,
                           std::uint32_t height)
    : state_(std::make_unique<State>()) {
  require_png_library();
  state_->width = width;
  state_->height = height;
  state_->replacement = std::make_unique<util::AtomicReplacement>(path);
  const int fd = ::dup(state_->replacement->fd());
  if (fd < 0) throw util::FileError(errno);
  state_->file = ::fdopen(fd, "wb");
  if (!state_->file) {
    const int error = errno;
    ::close(fd);
    throw util::FileError(error);
  }
}

PngRowWriter::PngRowWriter(std::string* out, std::uint32_t width, std::uint32_t height,
                           PngRowFormat format)
    : state_(std::make_unique<State>()) {
  require_png_library();
  state_->width = width;
  state_->height = height;
  state_->memory = out;
  state_->format = format;
}

PngRowWriter::~PngRowWriter() {
  if (state_->png) HALCYRA_PNG(png_destroy_write_struct)(&state_->png, &state_->info);
  if (state_->file) std::fclose(state_->file);
}

void PngRowWriter::write_header() {
  State& s = *state_;
  s.png = HALCYRA_PNG(png_create_write_struct)(PNG_LIBPNG_VER_STRING, &s, png_write_error,
                                               png_write_warning);
  if (!s.png) throw util::Error("png_create_write_struct failed");
  s.info = HALCYRA_PNG(png_create_info_struct)(s.png);
  if (!s.info) throw util::Error("png_create_info_struct failed");
  // Only IHDR, IDAT and IEND are written: no ancillary chunk, in a file or in memory.
  check(s, png_step(s, [&s] {
          if (s.memory)
            HALCYRA_PNG(png_set_write_fn)(s.png, &s, png_write_to_memory, png_flush_memory);
          else
            HALCYRA_PNG(png_init_io)(s.png, s.file);
          if (s.file) HALCYRA_PNG(png_set_compression_buffer_size)(s.png, 4096);
          HALCYRA_PNG(png_set_compression_level)(s.png, s.format.fast_compression ? 1 : 6);
          HALCYRA_PNG(png_set_filter)(s.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
          HALCYRA_PNG(png_set_IHDR)(s.png, s.info, s.width, s.height, 8,
                                    s.format.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA,
                                    PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                                    PNG_FILTER_TYPE_BASE);
          HALCYRA_PNG(png_write_info)(s.png, s.info);
        }));
}

void PngRowWriter::write_row(std::string_view rgba_row) {
  State& s = *state_;
  if (!s.png || s.failed) throw util::Error("the PNG stream is not open");
  const unsigned channels = s.format.grey ? 1 : 4;
  if (rgba_row.size() != std::size_t(s.width) * channels)
    throw util::Error("a row of " + std::to_string(rgba_row.size()) + " bytes is not " +
                      std::to_string(s.width) + (s.format.grey ? " grey" : " RGBA") + " pixels");
  if (s.rows == s.height) throw util::Error("more rows than the image's height");
  const auto* row = reinterpret_cast<png_const_bytep>(rgba_row.data());
  check(s, png_step(s, [&s, row] { HALCYRA_PNG(png_write_row)(s.png, row); }));
  ++s.rows;
  // What the file holds so far starts on its way to the disk, so the flush at the end is short.
  if (s.replacement && s.rows % 64 == 0) {
    const long at = std::ftell(s.file);
    if (at > 0 && static_cast<std::uint64_t>(at) > s.reported) {
      s.replacement->wrote(s.reported, static_cast<std::uint64_t>(at) - s.reported);
      s.reported = static_cast<std::uint64_t>(at);
    }
  }
}

void PngRowWriter::finish() {
  State& s = *state_;
  if (!s.png || s.failed) throw util::Error("the PNG stream is not open");
  if (s.rows != s.height)
    throw util::Error(std::to_string(s.rows) + " of " + std::to_string(s.height) + " rows written");
  check(s, png_step(s, [&s] { HALCYRA_PNG(png_write_end)(s.png, nullptr); }));
  if (s.memory) return;
  std::FILE* file = s.file;
  s.file = nullptr;
  if (std::fflush(file) != 0 || std::ferror(file)) {
    int error = errno;
    std::fclose(file);
    throw util::FileError(error);
  }
  if (std::fclose(file) != 0) throw util::FileError(errno);
  s.replacement->commit();
}

}  // namespace halcyra::platform
