#include "platform/image_codec.hpp"

#include <memory>

#include <png.h>

#include "platform/lazy_library.hpp"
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

// libpng's simplified interface reports failures in the image record instead of jumping, so
// no setjmp is needed around it.
void require_png_library() {
  if (!HALCYRA_PNG(png_image_begin_read_from_memory))
    throw util::Error("the PNG codec is not available: libpng16.so.16 cannot be loaded");
}

std::string png_message(const png_image& image, const char* fallback) {
  return image.message[0] ? std::string(image.message) : std::string(fallback);
}

}  // namespace

RgbaImage decode_png(std::string_view bytes) {
  require_png_library();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!HALCYRA_PNG(png_image_begin_read_from_memory)(&image, bytes.data(), bytes.size()))
    throw util::Error("PNG decoding failed: " + png_message(image, "not a PNG image"));
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // Refuse sizes whose buffer would not fit rather than allocating a wrapped-around length.
  const std::uint64_t size = std::uint64_t(image.width) * image.height * 4;
  if (size > (std::uint64_t(1) << 32)) {
    HALCYRA_PNG(png_image_free)(&image);
    throw util::Error("PNG decoding failed: the image is too large (" +
                      std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
  }
  out.pixels.resize(std::size_t(size));
  if (!HALCYRA_PNG(png_image_finish_read)(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = png_message(image, "damaged PNG data");
    HALCYRA_PNG(png_image_free)(&image);
    throw util::Error("PNG decoding failed: " + text);
  }
  return out;
}

std::string encode_png(const RgbaImage& image) {
  if (std::uint64_t(image.width) * image.height * 4 != image.pixels.size())
    throw util::Error("PNG encoding failed: " + std::to_string(image.pixels.size()) +
                      " bytes do not make " + std::to_string(image.width) + "x" +
                      std::to_string(image.height) + " RGBA pixels");
  if (image.width == 0 || image.height == 0)
    throw util::Error("PNG encoding failed: the image is empty");
  require_png_library();
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  info.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the image can take (no zero-filling); the
  // encoder only measures and writes again when that was not enough.
  png_alloc_size_t room = PNG_IMAGE_PNG_SIZE_MAX(info);
  png_alloc_size_t size = room;
  std::unique_ptr<char[]> buffer(new char[room]);
  bool written = HALCYRA_PNG(png_image_write_to_memory)(&info, buffer.get(), &size, 0,
                                                        image.pixels.data(), 0, nullptr);
  if (!written && size > room) {
    room = size;
    buffer.reset(new char[room]);
    written = HALCYRA_PNG(png_image_write_to_memory)(&info, buffer.get(), &size, 0,
                                                     image.pixels.data(), 0, nullptr);
  }
  if (!written)
    throw util::Error("PNG encoding failed: " + png_message(info, "the encoder refused the image"));
  return std::string(buffer.get(), size);
}

RgbaImage decode_image_file(const std::filesystem::path& path) {
  std::string extension = util::to_ascii_lower(path.extension().string());
  if (extension != ".png")
    throw util::Error("unsupported image format: " +
                      (extension.empty() ? std::string("(no extension)") : extension));
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const std::exception& failure) {
    throw util::Error(failure.what());
  }
  return decode_png(bytes);
}

}  // namespace halcyra::platform
