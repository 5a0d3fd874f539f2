// giflib, loaded the first time a GIF is written rather than at every start. These
// definitions stand in for the giflib functions the image codec calls. Without the library,
// opening answers null with E_GIF_ERR_NOT_WRITEABLE, which the codec reports as a failure.
#include <gif_lib.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libgif.so.7")

namespace {

GifFileType* no_gif(int* error) {
  if (error) *error = E_GIF_ERR_NOT_WRITEABLE;
  return nullptr;
}

}  // namespace

extern "C" {

FWD(GifFileType*, EGifOpen, (void* user, OutputFunc write, int* error), (user, write, error),
    no_gif(error))
FWD(int, EGifCloseFile, (GifFileType * gif, int* error), (gif, error), GIF_ERROR)
FWD(int, EGifPutScreenDesc,
    (GifFileType * gif, const int width, const int height, const int resolution,
     const int background, const ColorMapObject* map),
    (gif, width, height, resolution, background, map), GIF_ERROR)
FWD(int, EGifPutImageDesc,
    (GifFileType * gif, const int left, const int top, const int width, const int height,
     const bool interlace, const ColorMapObject* map),
    (gif, left, top, width, height, interlace, map), GIF_ERROR)
FWD_VOID(EGifSetGifVersion, (GifFileType * gif, const bool gif89), (gif, gif89))
FWD(int, EGifPutLine, (GifFileType * gif, GifPixelType* line, int length), (gif, line, length),
    GIF_ERROR)
FWD(int, EGifPutExtension,
    (GifFileType * gif, const int code, const int length, const void* extension),
    (gif, code, length, extension), GIF_ERROR)
FWD(size_t, EGifGCBToExtension, (const GraphicsControlBlock* gcb, GifByteType* extension),
    (gcb, extension), 0)
FWD(int, GifQuantizeBuffer,
    (unsigned int width, unsigned int height, int* size, GifByteType* red, GifByteType* green,
     GifByteType* blue, GifByteType* output, GifColorType* map),
    (width, height, size, red, green, blue, output, map), GIF_ERROR)
FWD(ColorMapObject*, GifMakeMapObject, (int count, const GifColorType* colors), (count, colors),
    nullptr)
FWD_VOID(GifFreeMapObject, (ColorMapObject * map), (map))
FWD(const char*, GifErrorString, (int error), (error), "giflib is not installed")

}  // extern "C"
