// The canvas's JSON helpers: reading a document as the canvas writes it, listing the member
// paths of a document and cutting the values at chosen paths out of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::canvas_project {

// Reads one JSON text: up to 127 nested levels; a member named twice keeps its first position
// and its last value. Throws json::ParseError.
json::Json parse_canvas_json(std::string_view text);

// At most this many paths are listed.
inline constexpr std::size_t kMaxJsonPaths = 5000;

struct CanvasJsonExtractPathsRequest {
  std::string json_text;
};
struct CanvasJsonExtractSelectedRequest {
  std::string json_text;
  std::vector<std::string> paths;
};
struct CanvasJsonExtractPathsResponse {
  bool success = false;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> error;
};
struct CanvasJsonExtractSelectedResponse {
  bool success = false;
  std::optional<std::string> output_json_text;
  std::optional<std::string> error;
};

// The member paths of the document ("a", "a.b"; arrays not entered), sorted, duplicates
// removed; "$" for a document that is not an object or is empty. Failures go into the answer.
CanvasJsonExtractPathsResponse extract_json_paths(const CanvasJsonExtractPathsRequest& request);
// The value at the one path, or an object of the values by path, pretty-printed. Failures go
// into the answer.
CanvasJsonExtractSelectedResponse extract_selected_json(
    const CanvasJsonExtractSelectedRequest& request);

}  // namespace halcyra::canvas_project

HALCYRA_RECORD(halcyra::canvas_project::CanvasJsonExtractPathsRequest,
               "CanvasJsonExtractPathsRequest", field("jsonText", &T::json_text));
HALCYRA_RECORD(halcyra::canvas_project::CanvasJsonExtractSelectedRequest,
               "CanvasJsonExtractSelectedRequest", field("jsonText", &T::json_text),
               field("paths", &T::paths));
HALCYRA_RECORD(halcyra::canvas_project::CanvasJsonExtractPathsResponse,
               "CanvasJsonExtractPathsResponse", field("success", &T::success),
               field("paths", &T::paths), field("error", &T::error));
HALCYRA_RECORD(halcyra::canvas_project::CanvasJsonExtractSelectedResponse,
               "CanvasJsonExtractSelectedResponse", field("success", &T::success),
               field("outputJsonText", &T::output_json_text), field("error", &T::error));
