// Local media named in a model request, inlined as data URLs so the model service never
// needs the user's disk. These resolvers belong to the media subsystem; this is the least
// the stream's first message needs of them.
#pragma once

#include <string>
#include <variant>

#include "json/json.hpp"

namespace halcyra::net::ws {

// The resolved value, or the error text.
struct MediaResult {
  json::Json value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Image references: strings resolved, arrays element by element, other values unchanged.
MediaResult media_reference_to_data(const json::Json& value);
// The same for images, video and audio.
MediaResult file_to_data_url(const json::Json& value);

}  // namespace halcyra::net::ws
