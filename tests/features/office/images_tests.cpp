// Resizing a data-URL picture whose shrink is far past what the resizing library's buffers
// hold: a grey PNG of 1024 × 65536 (under 200 KB) made 2 and 1 rows tall answers the exact size,
// with the back end's memory bounded by the decoded picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "features/office/images.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/support/resident_memory.hpp"
#include "util/base64.hpp"

namespace halcyra::office {
namespace {

using json::Json;

TEST(OfficeImageResize, ATallGreyPngShrunkToOneOrTwoRowsAnswers) {
  const std::string png =
      platform::encode_png_grey(std::string(std::size_t{1024} * 65536, '\x80'), 1024, 65536);
  ASSERT_LT(png.size(), 400'000u);
  const std::string url = "data:image/png;base64," + util::base64_encode(png);
  OfficeApp app;
  for (std::uint32_t rows : {2u, 1u}) {
    Json reply;
    const auto mib = testing::added_peak_mib([&] {
      auto r = app.invoke("officeFileResizeImageDataUrl",
                          {{"req", {{"sourceDataUrl", url}, {"targetWidth", 1024},
                                    {"targetHeight", rows}}}});
      ASSERT_TRUE(r.ok) << r.error;
      reply = r.value;
    });
    std::printf("1024x65536 grey PNG of %zu bytes to 1024x%u: %llu MiB over the resident size\n",
                png.size(), rows, static_cast<unsigned long long>(mib));
    ASSERT_TRUE(reply["success"].get<bool>()) << json::dump(reply);
    EXPECT_EQ(reply["width"], 1024);
    EXPECT_EQ(reply["height"], rows);
    const auto decoded = platform::decode_image_rgba(
        util::base64_decode(reply["imageData"].get<std::string>().substr(22)));
    ASSERT_EQ(decoded.height, rows);
    EXPECT_EQ(static_cast<unsigned char>(decoded.pixels[0]), 0x80);
    // The decoded picture (256 MiB of RGBA) and little beside it.
    EXPECT_LT(mib, 400u);
  }
}

}  // namespace
}  // namespace halcyra::office
