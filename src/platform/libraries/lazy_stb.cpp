// stb (image decoding and writing), loaded the first time a picture is decoded or written
// rather than at every start. These definitions stand in for the stb functions our code calls
// (resizing is our own resampler's). Without the library, decoding answers null with a failure
// reason saying so, and writing answers 0 (failed), as stb reports its own failures.
#include "stb_image.h"
#include "stb_image_write.h"

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libstb.so.0")

extern "C" {

FWD(const char*, stbi_failure_reason, (void), (), "libstb.so.0 could not be loaded")
FWD_VOID(stbi_image_free, (void* pixels), (pixels))
FWD(int, stbi_info_from_memory, (const stbi_uc* buffer, int len, int* x, int* y, int* comp),
    (buffer, len, x, y, comp), 0)
FWD(stbi_uc*, stbi_load_from_memory,
    (const stbi_uc* buffer, int len, int* x, int* y, int* comp, int req_comp),
    (buffer, len, x, y, comp, req_comp), nullptr)
FWD(int, stbi_write_png_to_func,
    (stbi_write_func * func, void* context, int w, int h, int comp, const void* data, int stride),
    (func, context, w, h, comp, data, stride), 0)
FWD(int, stbi_write_bmp_to_func,
    (stbi_write_func * func, void* context, int w, int h, int comp, const void* data),
    (func, context, w, h, comp, data), 0)
FWD(int, stbi_write_tga_to_func,
    (stbi_write_func * func, void* context, int w, int h, int comp, const void* data),
    (func, context, w, h, comp, data), 0)
FWD(int, stbi_write_jpg_to_func,
    (stbi_write_func * func, void* context, int w, int h, int comp, const void* data,
     int quality),
    (func, context, w, h, comp, data, quality), 0)

}  // extern "C"
