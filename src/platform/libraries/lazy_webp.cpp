// libwebp, loaded the first time a WebP picture is read or written rather than at every
// start. These definitions stand in for the libwebp functions the image codec calls. Without
// the library, reading answers 0 / null (not a valid WebP) and encoding answers 0 bytes, which
// the codec reports as failures.
#include <webp/decode.h>
#include <webp/encode.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libwebp.so.7")

extern "C" {

FWD(int, WebPGetInfo, (const uint8_t* data, size_t size, int* width, int* height),
    (data, size, width, height), 0)
FWD(uint8_t*, WebPDecodeRGBA, (const uint8_t* data, size_t size, int* width, int* height),
    (data, size, width, height), nullptr)
FWD(size_t, WebPEncodeLosslessRGBA,
    (const uint8_t* rgba, int width, int height, int stride, uint8_t** output),
    (rgba, width, height, stride, output), 0)
FWD_VOID(WebPFree, (void* ptr), (ptr))

}  // extern "C"
