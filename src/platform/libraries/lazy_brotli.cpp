// The Brotli decoder, loaded the first time an embedded front-end file is unpacked rather
// than at every start. These definitions stand in for the decoder functions the asset table
// calls. Without the library, making a decoder answers null, which the asset table reports.
#include <brotli/decode.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libbrotlidec.so.1")

extern "C" {

FWD(BrotliDecoderState*, BrotliDecoderCreateInstance,
    (brotli_alloc_func alloc_func, brotli_free_func free_func, void* opaque),
    (alloc_func, free_func, opaque), nullptr)
FWD_VOID(BrotliDecoderDestroyInstance, (BrotliDecoderState * state), (state))
FWD(BrotliDecoderResult, BrotliDecoderDecompressStream,
    (BrotliDecoderState * state, size_t* available_in, const uint8_t** next_in,
     size_t* available_out, uint8_t** next_out, size_t* total_out),
    (state, available_in, next_in, available_out, next_out, total_out),
    BROTLI_DECODER_RESULT_ERROR)

}  // extern "C"
