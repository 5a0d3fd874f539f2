// The image plug-in: images decoded to RGBA (PNG, JPEG, BMP, GIF and the other formats
// stb_image reads), kept as resources (resources.hpp) until "plugin:resources|close" lets them go.
#include <cstdint>
#include <memory>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "features/plugins/plugins.hpp"
#include "features/plugins/resources.hpp"
#include "ipc/path_arguments.hpp"
#include "util/files.hpp"

#include "stb_image.h"

namespace halcyra::plugins {

namespace {

using json::Json;

// Bytes given as a list of numbers 0–255 (a typed array sent as JSON), or as the raw payload.
std::string bytes_arg(ipc::Call& call, std::string_view key) {
  if (const std::string* raw = call.args.bytes()) return *raw;
  auto list = call.args.get<Json>(key);
  if (!list.is_array())
    throw app::CommandError("invalid args `" + std::string(key) + "` for command `" +
                            std::string(call.args.command()) + "`: expected a list of bytes");
  std::string out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_number_integer() || item.get<long long>() < 0 || item.get<long long>() > 255)
      throw app::CommandError("invalid args `" + std::string(key) + "` for command `" +
                              std::string(call.args.command()) + "`: expected a list of bytes");
    out.push_back(static_cast<char>(item.get<long long>()));
  }
  return out;
}

Image decode(const std::string& bytes) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    throw app::CommandError(std::string("failed to decode the image: ") +
                            (reason ? reason : "unknown format"));
  }
  Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
              std::string(reinterpret_cast<const char*>(pixels),
                          static_cast<std::size_t>(width) * height * 4)};
  stbi_image_free(pixels);
  return image;
}

Json image_new(ipc::Call& call) {
  Image image;
  image.width = call.args.get<std::uint32_t>("width");
  image.height = call.args.get<std::uint32_t>("height");
  image.rgba = bytes_arg(call, "rgba");
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    throw app::CommandError(
        "the RGBA data does not match the size: expected " +
        std::to_string(static_cast<std::size_t>(image.width) * image.height * 4) + " bytes, got " +
        std::to_string(image.rgba.size()));
  return Resources::of(call.app).add_image(std::make_shared<const Image>(std::move(image)));
}

Json image_from_bytes(ipc::Call& call) {
  return Resources::of(call.app).add_image(
      std::make_shared<const Image>(decode(bytes_arg(call, "bytes"))));
}

Json image_from_path(ipc::Call& call) {
  std::string path = call.args.get<ipc::Path>("path");
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const util::Error& e) {
    throw app::CommandError(std::string("failed to read the image ") + path + ": " + e.what());
  }
  return Resources::of(call.app).add_image(std::make_shared<const Image>(decode(bytes)));
}

Json image_rgba(ipc::Call& call) {
  auto image = Resources::of(call.app).image(call.args.get<std::uint32_t>("rid"));
  Json out = Json::array();
  for (unsigned char c : image->rgba) out.push_back(c);
  return out;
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
