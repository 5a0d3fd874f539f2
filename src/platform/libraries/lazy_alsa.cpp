// ALSA (libasound), loaded the first time a sound device is listed or opened rather than at
// every start. These definitions stand in for the functions sound output and input call and
// forward to the library once it is loaded. Without the library, opening a device answers an
// error whose text (snd_strerror) says so, and listing devices finds none.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libasound.so.2")

extern "C" {

FWD(const char*, snd_strerror, (int errnum), (errnum), "libasound.so.2 could not be loaded")
// The handler's type is variadic: only the pointer is passed on.
FWD(int, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler), -ENOSYS)
FWD(int, snd_device_name_hint, (int card, const char* iface, void*** hints), (card, iface, hints),
    -ENOSYS)
FWD(char*, snd_device_name_get_hint, (const void* hint, const char* id), (hint, id), nullptr)
FWD(int, snd_device_name_free_hint, (void** hints), (hints), -ENOSYS)
FWD(int, snd_pcm_open, (snd_pcm_t * *pcm, const char* name, snd_pcm_stream_t stream, int mode),
    (pcm, name, stream, mode), -ENOSYS)
FWD(int, snd_pcm_close, (snd_pcm_t * pcm), (pcm), -ENOSYS)
FWD(int, snd_pcm_drop, (snd_pcm_t * pcm), (pcm), -ENOSYS)
FWD(int, snd_pcm_start, (snd_pcm_t * pcm), (pcm), -ENOSYS)
FWD(int, snd_pcm_wait, (snd_pcm_t * pcm, int timeout), (pcm, timeout), -ENOSYS)
FWD(int, snd_pcm_recover, (snd_pcm_t * pcm, int err, int silent), (pcm, err, silent), -ENOSYS)
FWD(snd_pcm_sframes_t, snd_pcm_readi, (snd_pcm_t * pcm, void* buffer, snd_pcm_uframes_t size),
    (pcm, buffer, size), -ENOSYS)
FWD(snd_pcm_sframes_t, snd_pcm_writei,
    (snd_pcm_t * pcm, const void* buffer, snd_pcm_uframes_t size), (pcm, buffer, size), -ENOSYS)
FWD(int, snd_pcm_set_params,
    (snd_pcm_t * pcm, snd_pcm_format_t format, snd_pcm_access_t access, unsigned int channels,
     unsigned int rate, int soft_resample, unsigned int latency),
    (pcm, format, access, channels, rate, soft_resample, latency), -ENOSYS)
// snd_pcm_hw_params_alloca sizes its block through this.
FWD(size_t, snd_pcm_hw_params_sizeof, (void), (), 0)
FWD(int, snd_pcm_hw_params, (snd_pcm_t * pcm, snd_pcm_hw_params_t* params), (pcm, params),
    -ENOSYS)
FWD(int, snd_pcm_hw_params_any, (snd_pcm_t * pcm, snd_pcm_hw_params_t* params), (pcm, params),
    -ENOSYS)
FWD(int, snd_pcm_hw_params_set_access,
    (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access), (pcm, params, access),
    -ENOSYS)
FWD(int, snd_pcm_hw_params_set_format,
    (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, snd_pcm_format_t format), (pcm, params, format),
    -ENOSYS)
FWD(int, snd_pcm_hw_params_set_channels,
    (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int channels),
    (pcm, params, channels), -ENOSYS)
FWD(int, snd_pcm_hw_params_set_rate_near,
    (snd_pcm_t * pcm, snd_pcm_hw_params_t* params, unsigned int* rate, int* dir),
    (pcm, params, rate, dir), -ENOSYS)

}  // extern "C"
