#include "features/media/qr.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "features/media/qr_module.hpp"
#include "platform/libraries/own_module.hpp"
#include "util/error.hpp"

namespace halcyra::media {

namespace {

constexpr const char* kModuleFile = "libhalcyra_media_qr.so";

struct QrModule {
  HalcyraQrDecode decode = nullptr;
  HalcyraQrEncode encode = nullptr;
  HalcyraQrModules modules = nullptr;
};

const QrModule& module() {
#ifdef HALCYRA_MEDIA_QR_BUILD_DIR
  constexpr const char* build_dir = HALCYRA_MEDIA_QR_BUILD_DIR;
#else
  constexpr const char* build_dir = nullptr;
#endif
  static const platform::OwnModuleSymbols found(
      kModuleFile, build_dir,
      {HALCYRA_QR_DECODE_NAME, HALCYRA_QR_ENCODE_NAME, HALCYRA_QR_MODULES_NAME}, "QR",
      "QR code support is unavailable");
  static const QrModule loaded{reinterpret_cast<HalcyraQrDecode>(found.at(0)),
                               reinterpret_cast<HalcyraQrEncode>(found.at(1)),
                               reinterpret_cast<HalcyraQrModules>(found.at(2))};
  found.require();
  return loaded;
}

// Takes ownership of a malloc'd text.
std::string take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace

std::optional<std::string> read_qr_code(const platform::RgbaImage& image) {
  const QrModule& qr = module();
  // Grey levels by the usual luma weights, alpha ignored.
  std::vector<unsigned char> grey(static_cast<std::size_t>(image.width) * image.height);
  const auto* px = reinterpret_cast<const unsigned char*>(image.pixels.data());
  for (std::size_t i = 0; i < grey.size(); ++i, px += 4)
    grey[i] = static_cast<unsigned char>((px[0] * 299u + px[1] * 587u + px[2] * 114u) / 1000u);
  char* text = nullptr;
  char* error = nullptr;
  int status = qr.decode(grey.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                         &text, &error);
  if (status == 0) return take(text);
  if (status == 1) return std::nullopt;
  throw util::Error(take(error));
}

platform::RgbaImage draw_qr_code(const std::string& text, int size) {
  const QrModule& qr = module();
  unsigned char* grey = nullptr;
  int width = 0, height = 0;
  char* error = nullptr;
  if (qr.encode(text.c_str(), size, &grey, &width, &height, &error) != 0)
    throw util::Error(take(error));
  platform::RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    image.pixels[4 * i] = image.pixels[4 * i + 1] = image.pixels[4 * i + 2] =
        static_cast<char>(grey[i]);
    image.pixels[4 * i + 3] = static_cast<char>(255);
  }
  std::free(grey);
  return image;
}

QrModules qr_code_modules(const std::string& text, int ecc_level) {
  const QrModule& qr = module();
  unsigned char* modules = nullptr;
  int size = 0;
  char* error = nullptr;
  if (qr.modules(text.c_str(), ecc_level, &modules, &size, &error) != 0)
    throw util::Error(take(error));
  QrModules out;
  out.size = size;
  out.dark.assign(modules, modules + static_cast<std::size_t>(size) * size);
  std::free(modules);
  return out;
}

}  // namespace halcyra::media
