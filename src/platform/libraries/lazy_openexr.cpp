// libOpenEXRCore, loaded the first time an OpenEXR image is read or written rather than at
// every start. These definitions stand in for the OpenEXR Core functions the image codec
// calls. Without the library every call answers EXR_ERR_UNKNOWN, and the default message
// says that the library is missing, which the codec reports as its failure.
#include <OpenEXR/openexr.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libOpenEXRCore-3_1.so.30")

extern "C" {

FWD(const char*, exr_get_default_error_message, (exr_result_t code), (code),
    "the OpenEXR codec is not available: libOpenEXRCore-3_1.so.30 cannot be loaded")
FWD(exr_result_t, exr_start_read,
    (exr_context_t * ctxt, const char* filename, const exr_context_initializer_t* init),
    (ctxt, filename, init), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_start_write,
    (exr_context_t * ctxt, const char* filename, exr_default_write_mode_t mode,
     const exr_context_initializer_t* init),
    (ctxt, filename, mode, init), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_finish, (exr_context_t * ctxt), (ctxt), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_user_data, (exr_const_context_t ctxt, void** data), (ctxt, data),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_storage, (exr_const_context_t ctxt, int part, exr_storage_t* out),
    (ctxt, part, out), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_data_window, (exr_const_context_t ctxt, int part, exr_attr_box2i_t* out),
    (ctxt, part, out), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_channels,
    (exr_const_context_t ctxt, int part, const exr_attr_chlist_t** out), (ctxt, part, out),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_scanlines_per_chunk, (exr_const_context_t ctxt, int part, int32_t* out),
    (ctxt, part, out), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_get_tile_descriptor,
    (exr_const_context_t ctxt, int part, uint32_t* xsize, uint32_t* ysize,
     exr_tile_level_mode_t* level, exr_tile_round_mode_t* round),
    (ctxt, part, xsize, ysize, level, round), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_read_scanline_chunk_info,
    (exr_const_context_t ctxt, int part, int y, exr_chunk_info_t* chunk), (ctxt, part, y, chunk),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_read_tile_chunk_info,
    (exr_const_context_t ctxt, int part, int tilex, int tiley, int levelx, int levely,
     exr_chunk_info_t* chunk),
    (ctxt, part, tilex, tiley, levelx, levely, chunk), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_decoding_initialize,
    (exr_const_context_t ctxt, int part, const exr_chunk_info_t* chunk,
     exr_decode_pipeline_t* decode),
    (ctxt, part, chunk, decode), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_decoding_update,
    (exr_const_context_t ctxt, int part, const exr_chunk_info_t* chunk,
     exr_decode_pipeline_t* decode),
    (ctxt, part, chunk, decode), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_decoding_choose_default_routines,
    (exr_const_context_t ctxt, int part, exr_decode_pipeline_t* decode), (ctxt, part, decode),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_decoding_run,
    (exr_const_context_t ctxt, int part, exr_decode_pipeline_t* decode), (ctxt, part, decode),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_decoding_destroy, (exr_const_context_t ctxt, exr_decode_pipeline_t* decode),
    (ctxt, decode), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_add_part,
    (exr_context_t ctxt, const char* name, exr_storage_t type, int* index),
    (ctxt, name, type, index), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_initialize_required_attr_simple,
    (exr_context_t ctxt, int part, int32_t width, int32_t height, exr_compression_t compression),
    (ctxt, part, width, height, compression), EXR_ERR_UNKNOWN)
FWD(int, exr_add_channel,
    (exr_context_t ctxt, int part, const char* name, exr_pixel_type_t type,
     exr_perceptual_treatment_t percept, int32_t xsamp, int32_t ysamp),
    (ctxt, part, name, type, percept, xsamp, ysamp), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_write_header, (exr_context_t ctxt), (ctxt), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_write_scanline_chunk_info,
    (exr_context_t ctxt, int part, int y, exr_chunk_info_t* chunk), (ctxt, part, y, chunk),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_encoding_initialize,
    (exr_const_context_t ctxt, int part, const exr_chunk_info_t* chunk,
     exr_encode_pipeline_t* encode),
    (ctxt, part, chunk, encode), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_encoding_update,
    (exr_const_context_t ctxt, int part, const exr_chunk_info_t* chunk,
     exr_encode_pipeline_t* encode),
    (ctxt, part, chunk, encode), EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_encoding_choose_default_routines,
    (exr_const_context_t ctxt, int part, exr_encode_pipeline_t* encode), (ctxt, part, encode),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_encoding_run,
    (exr_const_context_t ctxt, int part, exr_encode_pipeline_t* encode), (ctxt, part, encode),
    EXR_ERR_UNKNOWN)
FWD(exr_result_t, exr_encoding_destroy, (exr_const_context_t ctxt, exr_encode_pipeline_t* encode),
    (ctxt, encode), EXR_ERR_UNKNOWN)

}  // extern "C"
