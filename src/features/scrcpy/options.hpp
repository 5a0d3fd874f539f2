// The start options of a mirroring session: 66 optional fields, read from the command's
// "options" argument with the JSON record reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace halcyra::scrcpy {

// X(member, json key, C++ type, type word), in declared order (the array form's positions).
#define HALCYRA_SCRCPY_OPTIONS(X)                                              \
  X(serial, "serial", std::string, Text)                                       \
  X(select, "select", std::string, Text)                                       \
  X(maxSize, "maxSize", std::uint32_t, U32)                                    \
  X(videoBitRate, "videoBitRate", std::uint32_t, U32)                          \
  X(maxFps, "maxFps", std::uint32_t, U32)                                      \
  X(audioBitRate, "audioBitRate", std::uint32_t, U32)                          \
  X(videoMode, "videoMode", std::string, Text)                                 \
  X(videoCodec, "videoCodec", std::string, Text)                               \
  X(audioCodec, "audioCodec", std::string, Text)                               \
  X(videoEncoder, "videoEncoder", std::string, Text)                           \
  X(audioEncoder, "audioEncoder", std::string, Text)                           \
  X(videoCodecOptions, "videoCodecOptions", std::string, Text)                 \
  X(audioCodecOptions, "audioCodecOptions", std::string, Text)                 \
  X(audioSource, "audioSource", std::string, Text)                             \
  X(videoSource, "videoSource", std::string, Text)                             \
  X(audio, "audio", bool, Flag)                                                \
  X(video, "video", bool, Flag)                                                \
  X(control, "control", bool, Flag)                                            \
  X(audioDup, "audioDup", bool, Flag)                                          \
  X(stayAwake, "stayAwake", bool, Flag)                                        \
  X(powerOffOnClose, "powerOffOnClose", bool, Flag)                            \
  X(powerOn, "powerOn", bool, Flag)                                            \
  X(keepActive, "keepActive", bool, Flag)                                      \
  X(showTouches, "showTouches", bool, Flag)                                    \
  X(cleanup, "cleanup", bool, Flag)                                            \
  X(downsizeOnError, "downsizeOnError", bool, Flag)                            \
  X(tunnelForward, "tunnelForward", bool, Flag)                                \
  X(screenOffTimeout, "screenOffTimeout", std::int32_t, I32)                   \
  X(displayId, "displayId", std::int32_t, I32)                                 \
  X(crop, "crop", std::string, Text)                                           \
  X(captureOrientation, "captureOrientation", std::string, Text)               \
  X(newDisplay, "newDisplay", std::string, Text)                               \
  X(openDisplay, "openDisplay", bool, Flag)                                    \
  X(flexDisplay, "flexDisplay", bool, Flag)                                    \
  X(vdDestroyContent, "vdDestroyContent", bool, Flag)                          \
  X(vdSystemDecorations, "vdSystemDecorations", bool, Flag)                    \
  X(displayImePolicy, "displayImePolicy", std::string, Text)                   \
  X(cameraId, "cameraId", std::string, Text)                                   \
  X(cameraSize, "cameraSize", std::string, Text)                               \
  X(cameraFacing, "cameraFacing", std::string, Text)                           \
  X(cameraFps, "cameraFps", std::uint32_t, U32)                                \
  X(cameraHighSpeed, "cameraHighSpeed", bool, Flag)                            \
  X(cameraTorch, "cameraTorch", bool, Flag)                                    \
  X(cameraZoom, "cameraZoom", std::string, Text)                               \
  X(cameraAr, "cameraAr", std::string, Text)                                   \
  X(minSizeAlignment, "minSizeAlignment", std::uint32_t, U32)                  \
  X(angle, "angle", std::string, Text)                                         \
  X(ignoreVideoEncoderConstraints, "ignoreVideoEncoderConstraints", bool, Flag) \
  X(clipboardAutosync, "clipboardAutosync", bool, Flag)                        \
  X(logLevel, "logLevel", std::string, Text)                                   \
  X(requireAudio, "requireAudio", bool, Flag)                                  \
  X(killAdbOnClose, "killAdbOnClose", bool, Flag)                              \
  X(audioOutputBuffer, "audioOutputBuffer", std::uint32_t, U32)                \
  X(tunnelHost, "tunnelHost", std::string, Text)                               \
  X(tunnelPort, "tunnelPort", std::uint16_t, U16)                              \
  X(listenPort, "listenPort", std::string, Text)                               \
  X(pushTarget, "pushTarget", std::string, Text)                               \
  X(playback, "playback", bool, Flag)                                          \
  X(videoBuffer, "videoBuffer", std::uint32_t, U32)                            \
  X(audioBuffer, "audioBuffer", std::uint32_t, U32)                            \
  X(startApp, "startApp", std::string, Text)                                   \
  X(inhibitScreensaver, "inhibitScreensaver", bool, Flag)                      \
  X(recordOrientation, "recordOrientation", std::string, Text)                 \
  X(keyboard, "keyboard", std::string, Text)                                   \
  X(adbHost, "adbHost", std::string, Text)                                     \
  X(adbPort, "adbPort", std::uint16_t, U16)

struct ScrcpyStartOptions {
#define HALCYRA_SCRCPY_FIELD(member, key, type, kind) std::optional<type> member;
  HALCYRA_SCRCPY_OPTIONS(HALCYRA_SCRCPY_FIELD)
#undef HALCYRA_SCRCPY_FIELD
};

inline constexpr int kStartOptionCount = 66;

}  // namespace halcyra::scrcpy

// Read by key from an object or by position from an array of 66; a null is an absent field.
template <>
struct halcyra::json::RecordTraits<halcyra::scrcpy::ScrcpyStartOptions> {
  using T = halcyra::scrcpy::ScrcpyStartOptions;
  static constexpr std::string_view name = "ScrcpyStartOptions";
#define HALCYRA_SCRCPY_RECORD_FIELD(member, key, type, kind) \
  , std::make_tuple(field(key, &T::member, kSkipNone))
  static constexpr auto fields =
      std::tuple_cat(std::tuple<>() HALCYRA_SCRCPY_OPTIONS(HALCYRA_SCRCPY_RECORD_FIELD));
#undef HALCYRA_SCRCPY_RECORD_FIELD
};
