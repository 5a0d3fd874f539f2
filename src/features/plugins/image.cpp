// The image plug-in: images decoded to RGBA by the shared codec (every format it reads, within
// its decode budget), kept as resources (resources.hpp) until "plugin:resources|close" lets them
// go; what they hold together is bounded (Resources::kMaxImageBytes).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "features/plugins/plugins.hpp"
#include "features/plugins/resources.hpp"
#include "ipc/path_arguments.hpp"
#include "platform/image/image_codec.hpp"
#include "util/checked.hpp"
#include "util/files.hpp"
#include "util/huge_pages.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

[[noreturn]] void refuse_bytes(ipc::Call& call, std::string_view key) {
  throw app::CommandError("invalid args `" + std::string(key) + "` for command `" +
                          std::string(call.args.command()) + "`: expected a list of bytes");
}

// Bytes given as a list of numbers 0–255 (a typed array sent as JSON: the reader held it packed,
// and its block is handed over here), or as the raw payload.
std::vector<std::uint8_t> bytes_arg(ipc::Call& call, std::string_view key) {
  if (const std::string* raw = call.args.bytes()) return {raw->begin(), raw->end()};
  std::optional<std::vector<std::uint8_t>> given;
  try {
    given = call.args.get<std::optional<std::vector<std::uint8_t>>>(key);
  } catch (const app::CommandError&) {
    refuse_bytes(call, key);  // not a list, or a number that is no byte
  }
  if (!given) {
    (void)call.args.get<Json>(key);  // absent: refused as a missing argument
    refuse_bytes(call, key);         // null
  }
  return std::move(*given);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Image decode(std::string_view bytes) {
  try {
    platform::RgbaImage rgba = platform::decode_image_rgba(bytes);
    return Image{rgba.width, rgba.height, std::move(rgba.pixels)};
  } catch (const util::Error& e) {
    throw app::CommandError(std::string("failed to decode the image: ") + e.what());
  }
}

Json image_new(ipc::Call& call) {
  Image image;
  image.width = call.args.get<std::uint32_t>("width");
  image.height = call.args.get<std::uint32_t>("height");
  image.rgba = as_text(bytes_arg(call, "rgba"));
  // The product of two 32-bit sides and 4 may pass 64 bits: it is worked out without wrapping.
  const auto pixels = util::area_within(image.width, image.height, UINT64_MAX / 4);
  const std::uint64_t expected = pixels ? *pixels * 4 : 0;
  if (image.width == 0 || image.height == 0 || !pixels || image.rgba.size() != expected)
    throw app::CommandError(
        "the RGBA data does not match the size: expected " +
        (pixels ? std::to_string(expected)
                : std::to_string(image.width) + " × " + std::to_string(image.height) + " × 4") +
        " bytes, got " + std::to_string(image.rgba.size()));
  return Resources::of(call.app).add_image(std::make_shared<const Image>(std::move(image)));
}

Json image_from_bytes(ipc::Call& call) {
  return Resources::of(call.app).add_image(
      std::make_shared<const Image>(decode(as_text(bytes_arg(call, "bytes")))));
}

// A file is read no further than the decode budget: a larger one is refused by its size.
Json image_from_path(ipc::Call& call) {
  std::string path = call.args.get<ipc::Path>("path");
  std::string bytes;
  try {
    bytes = util::read_file(path, platform::kDecodeBudgetBytes);
  } catch (const util::FileError& e) {
    if (e.error_number() != EFBIG)
      throw app::CommandError(std::string("failed to read the image ") + path + ": " + e.what());
    struct stat st {};
    const auto size = ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
    throw app::CommandError("failed to read the image " + path + ": the file holds " +
                            std::to_string(size >> 20) + " MiB, more than the " +
                            std::to_string(platform::kDecodeBudgetBytes >> 20) +
                            " MiB decode budget");
  } catch (const util::Error& e) {
    throw app::CommandError(std::string("failed to read the image ") + path + ": " + e.what());
  }
  return Resources::of(call.app).add_image(std::make_shared<const Image>(decode(bytes)));
}

// The pixels as an array of numbers, its text written straight from the bytes (at most four
// characters a byte): a tree of one value a byte would cost sixteen times the picture.
Json image_rgba(ipc::Call& call) {
  auto image = Resources::of(call.app).image(call.args.get<std::uint32_t>("rid"));
  std::vector<std::uint8_t> text(image->rgba.size() * 4 + 2);
  util::advise_huge_pages(text.data(), text.size());
  std::uint8_t* at = text.data();
  *at++ = '[';
  for (std::size_t i = 0; i < image->rgba.size(); ++i) {
    if (i > 0) *at++ = ',';
    const unsigned value = static_cast<unsigned char>(image->rgba[i]);
    if (value >= 100) *at++ = static_cast<std::uint8_t>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<std::uint8_t>('0' + value / 10 % 10);
    *at++ = static_cast<std::uint8_t>('0' + value % 10);
  }
  *at++ = ']';
  text.resize(static_cast<std::size_t>(at - text.data()));
  return json::raw_json(std::move(text));
}

Json image_size(ipc::Call& call) {
  auto image = Resources::of(call.app).image(call.args.get<std::uint32_t>("rid"));
  return Json{{"width", image->width}, {"height", image->height}};
}

// A tray icon's resource takes its icon off the desktop with it.
Json resources_close(ipc::Call& call) {
  std::uint32_t rid = call.args.get<std::uint32_t>("rid");
  auto closed = Resources::of(call.app).close(rid);
  if (!closed) throw app::CommandError("resource id " + std::to_string(rid) + " is invalid");
  if (closed->tray) call.app.windows().tray_remove(closed->tray->id);
  return nullptr;
}

}  // namespace

void register_image_plugin(PluginTable& table) {
  table.bind("plugin:image|new", image_new);
  table.bind("plugin:image|from_bytes", image_from_bytes);
  table.bind("plugin:image|from_path", image_from_path);
  table.bind("plugin:image|rgba", image_rgba);
  table.bind("plugin:image|size", image_size);
  table.bind("plugin:resources|close", resources_close);
}

}  // namespace halcyra::plugins
