#include "util/text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::util {
namespace {

TEST(HexEncodeBytes, AppendsTwoLowerCaseDigitsPerByte) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "prefix:"},
      {std::string("\x00\x0f\xab", 3), "prefix:000fab"},
      {"\xff\x10\x09 ", "prefix:ff100920"},
      // the MD5 digest of the empty text
      {std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
       "prefix:d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& [bytes, expected] : cases) {
    std::string out = "prefix:";
    hex_encode_bytes(bytes, out);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace halcyra::util
