// What the front end sends with a finished voice recording: the recorded file's bytes, its media
// type as the browser reports it, and its length in milliseconds. Given as an object with these
// keys or as an array of the three values in this order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::records {

struct VoiceRecordingProcessPayload {
  std::vector<std::uint8_t> audioData;
  std::string mimeType;
  double duration = 0;
};

}  // namespace halcyra::records

HALCYRA_RECORD(halcyra::records::VoiceRecordingProcessPayload, "VoiceRecordingProcessPayload",
               field("audioData", &T::audioData), field("mimeType", &T::mimeType),
               field("duration", &T::duration));
