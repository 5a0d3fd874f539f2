// libjpeg-turbo's libjpeg.so.62, loaded the first time a JPEG is written or read; shared by the
// codec's JPEG encoder and decoder only.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#include "platform/libraries/lazy_library.hpp"

namespace halcyra::platform {

const LazyLibrary& jpeg_library();

}  // namespace halcyra::platform

#define HALCYRA_JPEG(name) HALCYRA_LAZY_FUNCTION(::halcyra::platform::jpeg_library(), name)
