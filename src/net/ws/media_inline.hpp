// Local media named in a model request, inlined as data URLs so the model service never
// needs the user's disk. These resolvers belong to the media subsystem; this is the least
// the stream's first message needs of them.
#pragma once

#include "json/json.hpp"

namespace halcyra::net::ws {

// Image references: strings resolved, arrays element by element, other values unchanged.
// Throws util::Error ("本地图片路径为空", "读取本地图片失败: ...") for a local file that
// cannot be read.
json::Json media_reference_to_data(const json::Json& value);
// The same for images, video and audio ("本地素材路径为空", "读取本地素材失败: ...").
json::Json file_to_data_url(const json::Json& value);

}  // namespace halcyra::net::ws
