// The one test of a JSON body's Content-Type that every server of the back end applies (its 415
// answer is checked through each server's own tests).
#include <gtest/gtest.h>

#include <string_view>

#include "platform/serve/http_server.hpp"

namespace halcyra::platform {
namespace {

TEST(JsonContentType, ApplicationJsonOrAPlusJsonSubtypeOfApplication) {
  const struct {
    std::string_view content_type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON ; charset=UTF-8", true},
      {" application/json\t", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;q=1", true},
      {"", false},
      {"text/plain", false},
      {"application", false},
      {"application/", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application/x-json5", false},
      // A suffix alone names no subtype.
      {"application/+json", false},
      // Only the type "application" carries JSON.
      {"text/json", false},
      {"text/vnd.x+json", false},
      {"json", false},
      {"application/ json", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_json_content_type(c.content_type), c.json) << '"' << c.content_type << '"';
}

}  // namespace
}  // namespace halcyra::platform
