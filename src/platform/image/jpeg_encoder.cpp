#include "platform/image/jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "platform/image/jpeg_library.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

const LazyLibrary& jpeg_library() {
  static const LazyLibrary library("libjpeg.so.62");
  return library;
}

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_out(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  manager->base.format_message(info, manager->text);
  std::longjmp(manager->jump, 1);
}

// Everything that may jump lives here, with no object that needs destroying on the way out.
bool compress(jpeg_compress_struct& info, ErrorManager& errors, const std::uint8_t* pixels,
              int components, std::uint32_t width, std::uint32_t height, int quality,
              unsigned char** out, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  HALCYRA_JPEG(jpeg_CreateCompress)(&info, JPEG_LIB_VERSION, sizeof info);
  HALCYRA_JPEG(jpeg_mem_dest)(&info, out, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  HALCYRA_JPEG(jpeg_set_defaults)(&info);
  HALCYRA_JPEG(jpeg_set_quality)(&info, quality, TRUE);
  info.dct_method = JDCT_ISLOW;
  HALCYRA_JPEG(jpeg_start_compress)(&info, TRUE);
  auto write = HALCYRA_JPEG(jpeg_write_scanlines);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t{info.next_scanline} * width *
                                                     static_cast<unsigned>(components));
    write(&info, &row, 1);
  }
  HALCYRA_JPEG(jpeg_finish_compress)(&info);
  return true;
}

std::string encode_jpeg(const std::uint8_t* pixels, int components, std::uint32_t width,
                        std::uint32_t height, int quality) {
  if (!HALCYRA_JPEG(jpeg_std_error) || !HALCYRA_JPEG(jpeg_mem_dest))
    throw util::Error("找不到 JPEG 库 libjpeg.so.62");
  if (width == 0 || height == 0) throw util::Error("JPEG 编码失败: 空图片");
  jpeg_compress_struct info{};
  ErrorManager errors{};
  info.err = HALCYRA_JPEG(jpeg_std_error)(&errors.base);
  errors.base.error_exit = jump_out;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = compress(info, errors, pixels, components, width, height, quality, &out, &size);
  HALCYRA_JPEG(jpeg_destroy_compress)(&info);
  std::string bytes;
  if (ok && out) bytes.assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  if (!ok) throw util::Error(std::string("JPEG 编码失败: ") + errors.text);
  return bytes;
}

}  // namespace

std::string encode_jpeg_rgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                            int quality) {
  return encode_jpeg(rgb, 3, width, height, quality);
}

std::string encode_jpeg_grey(const std::uint8_t* grey, std::uint32_t width, std::uint32_t height,
                             int quality) {
  return encode_jpeg(grey, 1, width, height, quality);
}

}  // namespace halcyra::platform
