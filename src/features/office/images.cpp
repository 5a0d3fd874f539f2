#include "features/office/images.hpp"

#include <algorithm>
#include <string_view>

#include "platform/image/image_codec.hpp"
#include "platform/image/resize.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

constexpr std::int64_t kMaxSide = 4294967295LL;

enum class Output { Png, Jpeg, Webp };

struct Source {
  std::optional<std::string> mime_type;
  std::string_view payload;
};

// "data:<type>;base64,<payload>" (the prefix in lower case, ";base64" before the first comma,
// a type that is not empty), else the whole text as bare base64.
Source parse_source(std::string_view text) {
  if (text.rfind("data:", 0) == 0) {
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) {
      std::string_view header = text.substr(5, comma - 5);
      if (header.find(";base64") != std::string_view::npos) {
        std::string_view type = util::trim_unicode(header.substr(0, header.find(';')));
        if (!type.empty()) return {std::string(type), util::trim_unicode(text.substr(comma + 1))};
      }
    }
  }
  return {std::nullopt, text};
}

Output choose_output(const std::optional<std::string>& format,
                     const std::optional<std::string>& mime_type) {
  std::string name = format ? util::to_ascii_lower(util::trim_unicode(*format)) : "";
  if (name.empty()) {
    std::string type = mime_type ? util::to_ascii_lower(*mime_type) : "";
    if (type == "image/jpeg" || type == "image/jpg") return Output::Jpeg;
    if (type == "image/webp") return Output::Webp;
    return Output::Png;
  }
  if (name == "png") return Output::Png;
  if (name == "jpg" || name == "jpeg") return Output::Jpeg;
  if (name == "webp") return Output::Webp;
  throw util::Error("不支持的输出格式: " + name);
}

}  // namespace

ImageResizeReply resize_image_request(const OfficeFileResizeImageRequest& request) {
  try {
    std::string_view source = util::trim_unicode(request.source_data_url);
    if (source.empty()) throw util::Error("sourceDataUrl 不能为空");
    if (request.target_width < 1 || request.target_width > kMaxSide)
      throw util::Error("targetWidth 必须是正整数");
    if (request.target_height < 1 || request.target_height > kMaxSide)
      throw util::Error("targetHeight 必须是正整数");
    const auto width = static_cast<std::uint32_t>(request.target_width);
    const auto height = static_cast<std::uint32_t>(request.target_height);
    const int quality =
        static_cast<int>(std::clamp<std::int64_t>(request.quality.value_or(100), 1, 100));

    Source parsed = parse_source(source);
    std::string bytes;
    try {
      bytes = util::base64_decode(parsed.payload);
    } catch (const util::Error& e) {
      throw util::Error(std::string("图片 base64 解码失败: ") + e.what());
    }
    if (parsed.mime_type == "image/svg+xml") throw util::Error("暂不支持原生缩放 SVG 图片");
    platform::RgbaImage image;
    try {
      image = platform::decode_image_rgba(bytes);
    } catch (const util::Error& e) {
      throw util::Error(std::string("图片解码失败: ") + e.what());
    }
    const Output output = choose_output(request.format, parsed.mime_type);
    // Far larger targets than any screen: refused with a text rather than exhausting memory.
    if (std::uint64_t{width} * height > platform::kMaxDecodedPixels)
      throw util::Error("图片缩放失败: 目标尺寸 " + std::to_string(width) + "x" +
                        std::to_string(height) + " 过大");
    platform::RgbaImage scaled =
        platform::resize_image(image, width, height, platform::ResizeFilter::catmull_rom);
    std::string encoded;
    std::string mime;
    switch (output) {
      case Output::Png:
        mime = "image/png";
        try {
          encoded = platform::encode_png(scaled, true);
        } catch (const util::Error& e) {
          throw util::Error(std::string("PNG 编码失败: ") + e.what());
        }
        break;
      case Output::Jpeg:
        mime = "image/jpeg";
        try {
          encoded = platform::encode_jpeg_on_white(scaled, quality);
        } catch (const util::Error& e) {
          throw util::Error(std::string("JPEG 编码失败: ") + e.what());
        }
        break;
      case Output::Webp:
        mime = "image/webp";
        try {
          encoded = platform::encode_webp_lossless(scaled);
        } catch (const util::Error& e) {
          throw util::Error(std::string("WebP 编码失败: ") + e.what());
        }
        break;
    }
    ImageResizeReply reply;
    reply.success = true;
    reply.image_data = "data:" + mime + ";base64," + util::base64_encode(encoded);
    reply.mime_type = mime;
    reply.width = width;
    reply.height = height;
    reply.size_bytes = encoded.size();
    return reply;
  } catch (const util::Error& e) {
    ImageResizeReply reply;
    reply.error = e.what();
    return reply;
  }
}

}  // namespace halcyra::office
