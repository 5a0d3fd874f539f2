// libtiff, loaded the first time a TIFF is read or written rather than at every start. These
// definitions stand in for the libtiff functions the image codec calls. Without the library,
// opening answers null, which the codec reports as a failure.
#include <tiffio.h>

#include <cstdarg>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libtiff.so.6")

extern "C" {

FWD(TIFFOpenOptions*, TIFFOpenOptionsAlloc, (void), (), nullptr)
FWD_VOID(TIFFOpenOptionsFree, (TIFFOpenOptions * options), (options))
FWD_VOID(TIFFOpenOptionsSetErrorHandlerExtR,
         (TIFFOpenOptions * options, TIFFErrorHandlerExtR handler, void* data),
         (options, handler, data))
FWD_VOID(TIFFOpenOptionsSetWarningHandlerExtR,
         (TIFFOpenOptions * options, TIFFErrorHandlerExtR handler, void* data),
         (options, handler, data))
FWD(TIFF*, TIFFClientOpenExt,
    (const char* name, const char* mode, thandle_t data, TIFFReadWriteProc read,
     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
     TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* options),
    (name, mode, data, read, write, seek, close, size, map, unmap, options), nullptr)
FWD_VOID(TIFFClose, (TIFF * tiff), (tiff))
FWD(int, TIFFVSetField, (TIFF * tiff, uint32_t tag, va_list args), (tiff, tag, args), 0)
FWD(int, TIFFVGetField, (TIFF * tiff, uint32_t tag, va_list args), (tiff, tag, args), 0)
FWD(uint32_t, TIFFDefaultStripSize, (TIFF * tiff, uint32_t request), (tiff, request), request)
FWD(int, TIFFWriteScanline, (TIFF * tiff, void* buffer, uint32_t row, uint16_t sample),
    (tiff, buffer, row, sample), -1)
FWD(int, TIFFIsTiled, (TIFF * tiff), (tiff), 0)
FWD(uint32_t, TIFFNumberOfStrips, (TIFF * tiff), (tiff), 0)
FWD(uint32_t, TIFFNumberOfTiles, (TIFF * tiff), (tiff), 0)
FWD(uint64_t, TIFFStripSize64, (TIFF * tiff), (tiff), 0)
FWD(uint64_t, TIFFTileSize64, (TIFF * tiff), (tiff), 0)
FWD(uint64_t, TIFFGetStrileOffset, (TIFF * tiff, uint32_t strile), (tiff, strile), 0)
FWD(uint64_t, TIFFGetStrileByteCount, (TIFF * tiff, uint32_t strile), (tiff, strile), 0)
FWD(int, TIFFReadRGBAImageOriented,
    (TIFF * tiff, uint32_t width, uint32_t height, uint32_t* raster, int orientation, int stop),
    (tiff, width, height, raster, orientation, stop), 0)

// The two variadic setters go through the va_list forms above.
int TIFFSetField(TIFF* tiff, uint32_t tag, ...) {
  va_list args;
  va_start(args, tag);
  int result = TIFFVSetField(tiff, tag, args);
  va_end(args);
  return result;
}

int TIFFGetField(TIFF* tiff, uint32_t tag, ...) {
  va_list args;
  va_start(args, tag);
  int result = TIFFVGetField(tiff, tag, args);
  va_end(args);
  return result;
}

}  // extern "C"
