// The QR-code module: zxing-cpp behind the plain functions of qr_module.hpp.
#define ZX_USE_UTF8 1

#include <ZXing/BitMatrix.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/out_of_memory.hpp"
#include "features/media/qr_module.hpp"

namespace {

char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The encoder's text for a failure; too much data for the largest symbol reads "data too long",
// whatever the library's own wording.
char* encoder_error(const std::exception& e) {
  const std::string text = e.what();
  return copy_text(text == "Data too big" ? std::string("data too long") : text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int halcyra_qr_decode_v1(
    const unsigned char* grey, int width, int height, char** text, char** error) {
  try {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    ZXing::ImageView view(grey, width, height, ZXing::ImageFormat::Lum);
    ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (result.isValid()) {
      *text = copy_text(result.text());
      return 0;
    }
    if (result.format() == ZXing::BarcodeFormat::None && !result.error()) return 1;
    *error = copy_text(result.error() ? result.error().msg() : std::string("unknown error"));
    return 2;
  } catch (const std::exception& e) {
    *error = copy_text(halcyra::app::failure_text(e));
    return 2;
  }
}

extern "C" __attribute__((visibility("default"))) int halcyra_qr_encode_v1(
    const char* text, int size, unsigned char** grey, int* width, int* height, char** error) {
  try {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setMargin(4);
    writer.setEncoding(ZXing::CharacterSet::UTF8);
    ZXing::BitMatrix matrix = writer.encode(std::string(text), size, size);
    auto pixels = ZXing::ToMatrix<std::uint8_t>(matrix);
    std::size_t bytes = static_cast<std::size_t>(pixels.width()) * pixels.height();
    *grey = static_cast<unsigned char*>(std::malloc(bytes));
    std::memcpy(*grey, pixels.data(), bytes);
    *width = pixels.width();
    *height = pixels.height();
    return 0;
  } catch (const std::exception& e) {
    *error = encoder_error(e);
    return 2;
  }
}

extern "C" __attribute__((visibility("default"))) int halcyra_qr_modules_v1(
    const char* text, int ecc_level, unsigned char** modules, int* size, char** error) {
  try {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setMargin(0);
    writer.setEncoding(ZXing::CharacterSet::UTF8);
    writer.setEccLevel(ecc_level);
    ZXing::BitMatrix matrix = writer.encode(std::string(text), 1, 1);
    int n = matrix.width();
    *modules = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n) * n));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        (*modules)[static_cast<std::size_t>(y) * n + x] = matrix.get(x, y) ? 1 : 0;
    *size = n;
    return 0;
  } catch (const std::exception& e) {
    *error = encoder_error(e);
    return 2;
  }
}
