// The tray plug-in: tray icons as StatusNotifierItems, shown by the desktop's StatusNotifier host
// (a panel) through the windows' host, so only while the desktop entry shows windows. Icons are
// images of the image plug-in, written as PNG files for the host to read; their menus are the
// menu plug-in's (menu.cpp). Without a session bus,
// a StatusNotifier host or windows, the commands answer which is missing.
#include <atomic>
#include <filesystem>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "features/plugins/plugins.hpp"
#include "features/plugins/resources.hpp"
#include "ipc/path_arguments.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/image/image_codec.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

constexpr const char* kUnavailable = "a tray icon is not available: ";

void require_tray_host(ipc::Call& call) {
  if (auto missing = platform::tray_host_missing())
    throw app::CommandError(kUnavailable + *missing);
  if (!call.app.windows().shown())
    throw app::CommandError(
        std::string(kUnavailable) +
        "it is shown by the desktop entry's windows (ferrowind with a display)");
}

// The image as a PNG file in the tray's folder, a new name each time so that the host reloads it.
std::string icon_file(ipc::Call& call, Tray& tray, std::uint32_t tray_rid, const Json& icon) {
  if (icon.is_string()) return icon.get<std::string>();
  if (!icon.is_number_unsigned() && !icon.is_number_integer())
    throw app::CommandError("invalid args `icon` for command `" + std::string(call.args.command()) +
                            "`: expected an image resource id or a file path");
  auto image = Resources::of(call.app).image(icon.get<std::uint32_t>());
  std::string png;
  try {
    png = platform::encode_png(platform::RgbaImage{image->width, image->height, image->rgba});
  } catch (const util::Error&) {
    throw app::CommandError("the tray icon could not be encoded as PNG");
  }
  static std::atomic<unsigned> serial{0};
  std::filesystem::path dir = tray.icon_dir;
  try {
    app::create_private_folder(dir);
    std::filesystem::path file =
        dir / ("tray-" + std::to_string(tray_rid) + "-" + std::to_string(++serial) + ".png");
    util::write_file(file, png);
    return file.string();
  } catch (const std::exception& e) {
    throw app::CommandError(std::string("the tray icon could not be written: ") +
                            app::failure_text(e));
  }
}

Json tray_new(ipc::Call& call) {
  auto options = call.args.get<std::optional<Json>>("options").value_or(Json::object());
  if (!options.is_object()) options = Json::object();
  require_tray_host(call);
  auto tray = std::make_shared<Tray>();
  tray->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                 : util::new_uuid_v4();
  if (Resources::of(call.app).tray_by_id(tray->id))
    throw app::CommandError("a tray icon with id " + tray->id + " already exists");
  tray->icon_dir = (call.app.paths().data_dir() / "tray-icons").string();
  std::uint32_t rid = Resources::of(call.app).add_tray(tray);
  try {
    platform::TrayIcon icon{tray->id, {}, {}, {}};
    if (options.contains("icon") && !options["icon"].is_null())
      icon.icon_path = icon_file(call, *tray, rid, options["icon"]);
    if (options.contains("title") && options["title"].is_string())
      icon.title = options["title"].get<std::string>();
    if (options.contains("menu") && !options["menu"].is_null())
      icon.menu = tray_menu(call.app, tray->id, options["menu"]);
    if (!call.app.windows().tray_set(icon))
      throw app::CommandError(std::string(kUnavailable) + "the desktop entry's windows are gone");
  } catch (...) {
    Resources::of(call.app).close(rid);
    throw;
  }
  return Json::array({rid, tray->id});
}

Json tray_get_by_id(ipc::Call& call) {
  auto rid = Resources::of(call.app).tray_by_id(call.args.get<std::string>("id"));
  return rid ? Json(*rid) : Json(nullptr);
}

Json tray_remove_by_id(ipc::Call& call) {
  std::string id = call.args.get<std::string>("id");
  if (auto rid = Resources::of(call.app).tray_by_id(id)) {
    Resources::of(call.app).close(*rid);
    call.app.windows().tray_remove(id);
  }
  return nullptr;
}

// Changes one thing of an existing tray icon.
template <class Change>
Json change_tray(ipc::Call& call, Change change) {
  std::uint32_t rid = call.args.get<std::uint32_t>("rid");
  auto tray = Resources::of(call.app).tray(rid);
  platform::TrayIcon icon{tray->id, {}, {}, {}};
  change(*tray, rid, icon);
  call.app.windows().tray_set(icon);
  return nullptr;
}

Json tray_set_icon(ipc::Call& call) {
  return change_tray(call, [&](Tray& tray, std::uint32_t rid, platform::TrayIcon& icon) {
    auto value = call.args.get<Json>("icon");
    // No icon: the host shows the item's name instead.
    icon.icon_path = value.is_null() ? std::string() : icon_file(call, tray, rid, value);
  });
}
Json tray_set_title(ipc::Call& call) {
  return change_tray(call, [&](Tray&, std::uint32_t, platform::TrayIcon& icon) {
    icon.title = call.args.get<std::optional<std::string>>("title").value_or("");
  });
}
Json tray_set_visible(ipc::Call& call) {
  return change_tray(call, [&](Tray&, std::uint32_t, platform::TrayIcon& icon) {
    icon.visible = call.args.get<bool>("visible");
  });
}
Json tray_set_menu(ipc::Call& call) {
  return change_tray(call, [&](Tray& tray, std::uint32_t, platform::TrayIcon& icon) {
    icon.menu = tray_menu(call.app, tray.id,
                          call.args.get<std::optional<Json>>("menu").value_or(Json(nullptr)));
  });
}
Json tray_set_temp_dir_path(ipc::Call& call) {
  return change_tray(call, [&](Tray& tray, std::uint32_t, platform::TrayIcon&) {
    if (auto path = call.args.get<std::optional<ipc::Path>>("path"))
      tray.icon_dir = static_cast<const std::string&>(*path);
    else
      tray.icon_dir = (call.app.paths().data_dir() / "tray-icons").string();
  });
}
// What the StatusNotifier hosts have no place for (a tooltip text, macOS template icons, menus
// on a left click) is accepted and changes nothing.
Json tray_accept(ipc::Call& call) {
  return change_tray(call, [](Tray&, std::uint32_t, platform::TrayIcon&) {});
}
Json tray_set_icon_with_as_template(ipc::Call& call) {
  return tray_set_icon(call);
}

}  // namespace

void register_tray_plugin(PluginTable& table) {
  table.bind("plugin:tray|new", tray_new);
  table.bind("plugin:tray|get_by_id", tray_get_by_id);
  table.bind("plugin:tray|remove_by_id", tray_remove_by_id);
  table.bind("plugin:tray|set_icon", tray_set_icon);
  table.bind("plugin:tray|set_menu", tray_set_menu);
  table.bind("plugin:tray|set_tooltip", tray_accept);
  table.bind("plugin:tray|set_title", tray_set_title);
  table.bind("plugin:tray|set_visible", tray_set_visible);
  table.bind("plugin:tray|set_temp_dir_path", tray_set_temp_dir_path);
  table.bind("plugin:tray|set_icon_as_template", tray_accept);
  table.bind("plugin:tray|set_icon_with_as_template", tray_set_icon_with_as_template);
  table.bind("plugin:tray|set_show_menu_on_left_click", tray_accept);
}

}  // namespace halcyra::plugins
