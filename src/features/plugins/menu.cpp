// The menu plug-in: menus and their items held by resource id (resources.hpp), shown as a
// window's native menu bar (set_as_window_menu; set_as_app_menu for every window without one of
// its own), popped up over a window or as a tray icon's menu, through the windows' host. A
// chosen item reaches the page of its window (every page, from a tray menu) as the event
// "ferrowind://menu" with the item's id; a check item turns over first. Menus are built and
// read without windows; showing one needs them.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/events.hpp"
#include "app/windows.hpp"
#include "ipc/args.hpp"
#include "features/plugins/plugins.hpp"
#include "features/plugins/resources.hpp"
#include "util/ids.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;
using Node = std::shared_ptr<MenuNode>;

constexpr const char* kNoWindows =
    "native menus are shown in the desktop entry's windows (ferrowind with a display), and "
    "there are none here";

const char* const kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

// What the windows show, and the lock over every menu node.
struct MenuState {
  static MenuState& of(app::App& app) { return app.state_or_make<MenuState>(); }

  std::mutex mutex;
  Node app_menu;
  std::map<std::string, Node> window_menus;  // set_as_window_menu's, by window label
  std::map<std::string, Node> popups;        // the last menu popped up over each window
  std::map<std::string, Node> tray_menus;    // by tray icon id
  // Held while a snapshot goes to the windows, so that an older one never lands last.
  std::mutex render_mutex;
};

[[noreturn]] void bad_arg(ipc::Call& call, std::string_view key, const std::string& cause) {
  throw app::CommandError(ipc::argument_error_text(key, call.args.command(), cause));
}

// The node of the call's `rid`, which must be of the call's `kind` when it names one.
Node node_of(ipc::Call& call, std::string_view key = "rid") {
  auto rid = call.args.get<std::uint32_t>(key);
  Node node = Resources::of(call.app).menu(rid);
  if (auto kind = call.args.get<std::optional<std::string>>("kind"); kind && *kind != node->kind)
    throw app::CommandError("resource id " + std::to_string(rid) + " is not a " + *kind);
  return node;
}

Json reference(const MenuNode& node) { return Json::array({node.rid, node.id, node.kind}); }

bool contains(const MenuNode& menu, const MenuNode* node) {
  if (&menu == node) return true;
  return std::any_of(menu.items.begin(), menu.items.end(),
                     [&](const Node& item) { return contains(*item, node); });
}

// A predefined item's standard text, which the page may replace.
std::string predefined_text(const std::string& role) {
  static const std::map<std::string, std::string> texts{
      {"Copy", "Copy"},          {"Cut", "Cut"},     {"Paste", "Paste"},
      {"SelectAll", "Select All"}, {"Undo", "Undo"}, {"Redo", "Redo"},
      {"Minimize", "Minimize"},  {"Maximize", "Maximize"}, {"Fullscreen", "Toggle Full Screen"},
      {"Hide", "Hide"},          {"HideOthers", "Hide Others"}, {"ShowAll", "Show All"},
      {"CloseWindow", "Close Window"}, {"Quit", "Quit"}, {"About", "About"},
      {"Services", "Services"},  {"BringAllToFront", "Bring All to Front"}, {"Separator", ""}};
  auto it = texts.find(role);
  return it == texts.end() ? std::string() : it->second;
}

Node make_node(ipc::Call& call, const std::string& kind, const Json& options);

// An item given to new, append, prepend or insert: an existing one as [rid, kind], or the
// options of a new one, whose kind follows from its keys.
Node item_of(ipc::Call& call, const Json& given, std::string_view key) {
  if (given.is_array() && given.size() == 2 && given[0].is_number_unsigned() &&
      given[1].is_string()) {
    Node node = Resources::of(call.app).menu(given[0].get<std::uint32_t>());
    if (node->kind != given[1].get<std::string>())
      throw app::CommandError("resource id " + given[0].dump() + " is not a " +
                              given[1].get<std::string>());
    return node;
  }
  if (!given.is_object()) bad_arg(call, key, "expected a menu item as [rid, kind] or its options");
  std::string kind = given.contains("item")      ? "Predefined"
                     : given.contains("items")   ? "Submenu"
                     : given.contains("checked") ? "Check"
                     : given.contains("icon")    ? "Icon"
                                                 : "MenuItem";
  return make_node(call, kind, given);
}

// The items argument: one item or a list of them.
std::vector<Node> items_of(ipc::Call& call, const Json& given, std::string_view key) {
  std::vector<Node> out;
  bool single = !given.is_array() || (given.size() == 2 && given[0].is_number());
  if (single) {
    out.push_back(item_of(call, given, key));
  } else {
    for (const auto& item : given) out.push_back(item_of(call, item, key));
  }
  return out;
}

// Puts the items into the menu at the position, refusing what would not be a tree.
void place(MenuNode& menu, std::size_t position, const std::vector<Node>& items) {
  if (menu.kind != "Menu" && menu.kind != "Submenu")
    throw app::CommandError("resource id " + std::to_string(menu.rid) +
                            " is not a menu or submenu");
  for (const auto& item : items) {
    if (item->kind == "Menu") throw app::CommandError("a menu cannot be an item of another menu");
    if (contains(*item, &menu)) throw app::CommandError("a submenu cannot contain itself");
  }
  position = std::min(position, menu.items.size());
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                    items.end());
}

std::shared_ptr<const Image> icon_of(ipc::Call& call, const Json& icon) {
  if (icon.is_null()) return nullptr;
  if (!icon.is_number_unsigned()) bad_arg(call, "icon", "expected an image resource id");
  return Resources::of(call.app).image(icon.get<std::uint32_t>());
}

Node make_node(ipc::Call& call, const std::string& kind, const Json& given) {
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    bad_arg(call, "kind", "unknown menu kind " + kind);
  Json options = given.is_object() ? given : Json::object();
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                 : util::new_uuid_v4();
  if (options.contains("text") && options["text"].is_string())
    node->text = options["text"].get<std::string>();
  if (options.contains("enabled") && options["enabled"].is_boolean())
    node->enabled = options["enabled"].get<bool>();
  if (kind == "Check" && options.contains("checked") && options["checked"].is_boolean())
    node->checked = options["checked"].get<bool>();
  if (options.contains("accelerator") && options["accelerator"].is_string())
    node->accelerator = options["accelerator"].get<std::string>();
  if (kind == "Icon" && options.contains("icon")) node->icon = icon_of(call, options["icon"]);
  if (kind == "Predefined") {
    const Json& item = options.contains("item") ? options["item"] : Json("Separator");
    if (item.is_string())
      node->role = item.get<std::string>();
    else if (item.is_object() && item.size() == 1)
      node->role = item.begin().key();
    if (predefined_text(node->role).empty() && node->role != "Separator")
      bad_arg(call, "options",
              "unknown predefined menu item " +
                  (item.is_string() ? item.get<std::string>() : item.dump()));
    if (!options.contains("text")) node->text = predefined_text(node->role);
    if (item.is_object() && node->role == "About" && item["About"].is_object() &&
        item["About"].contains("name") && item["About"]["name"].is_string() &&
        !options.contains("text"))
      node->text = "About " + item["About"]["name"].get<std::string>();
  }
  if ((kind == "Menu" || kind == "Submenu") && options.contains("items")) {
    if (!options["items"].is_array()) bad_arg(call, "options", "`items` must be a list");
    std::vector<Node> items;
    for (const auto& item : options["items"]) items.push_back(item_of(call, item, "options"));
    std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
    place(*node, 0, items);
  }
  Resources::of(call.app).add_menu(node);
  return node;
}

platform::MenuEntry entry_of(const MenuNode& node) {
  platform::MenuEntry e;
  e.handle = node.rid;
  e.text = node.text;
  e.enabled = node.enabled;
  e.checked = node.checked;
  e.accelerator = node.accelerator;
  if (node.icon) {
    e.icon_rgba = node.icon->rgba;
    e.icon_width = static_cast<int>(node.icon->width);
    e.icon_height = static_cast<int>(node.icon->height);
  }
  if (node.kind == "Check") e.kind = platform::MenuEntry::Kind::Check;
  if (node.kind == "Submenu") {
    e.kind = platform::MenuEntry::Kind::Submenu;
    for (const auto& item : node.items) e.children.push_back(entry_of(*item));
  }
  if (node.kind == "Predefined") {
    if (node.role == "Separator")
      e.kind = platform::MenuEntry::Kind::Separator;
    else if (node.role == "About" || node.role == "Services" || node.role == "HideOthers" ||
             node.role == "ShowAll" || node.role == "BringAllToFront")
      e.enabled = false;  // what this desktop has no standard action for
    else
      e.role = node.role;
  }
  return e;
}

std::vector<platform::MenuEntry> entries_of(const MenuNode& menu) {
  std::vector<platform::MenuEntry> out;
  for (const auto& item : menu.items) out.push_back(entry_of(*item));
  return out;
}

// Shows the windows' menus as they are now: those that hold the node, or all without one.
void refresh(app::App& app, const MenuNode* changed = nullptr) {
  auto& state = MenuState::of(app);
  std::lock_guard<std::mutex> render(state.render_mutex);
  std::vector<std::pair<std::string, std::vector<platform::MenuEntry>>> shown;
  auto labels = app.windows().labels();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& label : labels) {
      auto own = state.window_menus.find(label);
      const Node& menu = own != state.window_menus.end() ? own->second : state.app_menu;
      if (menu && (!changed || contains(*menu, changed)))
        shown.emplace_back(label, entries_of(*menu));
    }
  }
  std::vector<platform::TrayIcon> trays;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (auto it = state.tray_menus.begin(); it != state.tray_menus.end();) {
      if (!Resources::of(app).tray_by_id(it->first)) {
        it = state.tray_menus.erase(it);  // the icon is gone
        continue;
      }
      if (!changed || contains(*it->second, changed)) {
        platform::TrayIcon icon{it->first, {}, {}, {}, entries_of(*it->second)};
        trays.push_back(std::move(icon));
      }
      ++it;
    }
  }
  for (const auto& [label, entries] : shown) app.windows().set_menu(label, entries);
  for (const auto& icon : trays) app.windows().tray_set(icon);
}

void require_windows(ipc::Call& call) {
  if (!call.app.windows().shown()) throw app::CommandError(kNoWindows);
}

Json as_pair(const Node& node) {
  return node ? Json::array({node->rid, node->id}) : Json(nullptr);
}

Json menu_new(ipc::Call& call) {
  std::string kind = call.args.get<std::string>("kind");
  Node node =
      make_node(call, kind, call.args.get<std::optional<Json>>("options").value_or(Json::object()));
  return as_pair(node);
}

// append, prepend and insert: where the items go.
template <class Where>
Json add_items(ipc::Call& call, Where where) {
  Node menu = node_of(call);
  auto items = items_of(call, call.args.get<Json>("items"), "items");
  {
    std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
    place(*menu, where(*menu), items);
  }
  refresh(call.app, menu.get());
  return nullptr;
}
Json menu_append(ipc::Call& call) {
  return add_items(call, [](const MenuNode& menu) { return menu.items.size(); });
}
Json menu_prepend(ipc::Call& call) {
  return add_items(call, [](const MenuNode&) { return std::size_t{0}; });
}
Json menu_insert(ipc::Call& call) {
  auto position = call.args.get<std::size_t>("position");
  return add_items(call, [position](const MenuNode&) { return position; });
}

Json menu_remove(ipc::Call& call) {
  Node menu = node_of(call);
  Node item = item_of(call, call.args.get<Json>("item"), "item");
  {
    std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
    auto it = std::find(menu->items.begin(), menu->items.end(), item);
    if (it == menu->items.end()) return nullptr;
    menu->items.erase(it);
  }
  refresh(call.app, menu.get());
  return nullptr;
}

Json menu_remove_at(ipc::Call& call) {
  Node menu = node_of(call);
  auto position = call.args.get<std::size_t>("position");
  Node gone;
  {
    std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
    if (position >= menu->items.size()) return nullptr;
    gone = menu->items[position];
    menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(position));
  }
  refresh(call.app, menu.get());
  return reference(*gone);
}

Json menu_items(ipc::Call& call) {
  Node menu = node_of(call);
  std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
  Json out = Json::array();
  for (const auto& item : menu->items) out.push_back(reference(*item));
  return out;
}

// The item with the id among the menu's items, their submenus' first.
const MenuNode* find_by_id(const MenuNode& menu, const std::string& id) {
  for (const auto& item : menu.items)
    if (item->id == id) return item.get();
  for (const auto& item : menu.items)
    if (const MenuNode* found = find_by_id(*item, id)) return found;
  return nullptr;
}

Json menu_get(ipc::Call& call) {
  Node menu = node_of(call);
  std::string id = call.args.get<std::string>("id");
  std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
  const MenuNode* found = find_by_id(*menu, id);
  return found ? reference(*found) : Json(nullptr);
}

// A position argument in logical pixels: {"Logical": {x, y}}, {"Physical": {x, y}} or {x, y}.
std::optional<std::pair<int, int>> position_of(ipc::Call& call, const std::string& label) {
  auto at = call.args.get<std::optional<Json>>("at");
  if (!at) return std::nullopt;
  double scale = 1;
  Json value = *at;
  if (value.is_object() && value.contains("Physical")) {
    auto geometry = call.app.windows().geometry(label);
    scale = geometry ? geometry->scale : 1;
    value = value["Physical"];
  } else if (value.is_object() && value.contains("Logical")) {
    value = value["Logical"];
  }
  if (!value.is_object() || !value.contains("x") || !value.contains("y") ||
      !value["x"].is_number() || !value["y"].is_number())
    bad_arg(call, "at", "expected a position");
  return std::make_pair(static_cast<int>(value["x"].get<double>() / scale),
                        static_cast<int>(value["y"].get<double>() / scale));
}

std::string window_arg(ipc::Call& call) {
  auto window = call.args.get<std::optional<std::string>>("window");
  return window ? *window : std::string(call.window_label);
}

Json menu_popup(ipc::Call& call) {
  Node menu = node_of(call);
  require_windows(call);
  std::string label = window_arg(call);
  if (!call.app.windows().exists(label)) throw app::CommandError("window not found");
  auto at = position_of(call, label);
  auto& state = MenuState::of(call.app);
  std::vector<platform::MenuEntry> entries;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    entries = menu->kind == "Menu" || menu->kind == "Submenu" ? entries_of(*menu)
                                                              : std::vector{entry_of(*menu)};
    state.popups[label] = menu;
  }
  if (!call.app.windows().popup_menu(label, entries, at))
    throw app::CommandError("the menu cannot pop up: the window is not shown");
  return nullptr;
}

Json menu_set_as_app_menu(ipc::Call& call) {
  Node menu = node_of(call);
  require_windows(call);
  Node previous;
  {
    auto& state = MenuState::of(call.app);
    std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::exchange(state.app_menu, menu);
  }
  refresh(call.app);
  return as_pair(previous);
}

Json menu_set_as_window_menu(ipc::Call& call) {
  Node menu = node_of(call);
  require_windows(call);
  std::string label = window_arg(call);
  if (!call.app.windows().exists(label)) throw app::CommandError("window not found");
  Node previous;
  {
    auto& state = MenuState::of(call.app);
    std::lock_guard<std::mutex> lock(state.mutex);
    previous = std::exchange(state.window_menus[label], menu);
  }
  refresh(call.app, menu.get());
  return as_pair(previous);
}

Json menu_create_default(ipc::Call& call) {
  auto predefined = [](const char* role) { return Json{{"item", role}}; };
  Json options{
      {"items",
       Json::array({
           Json{{"text", "File"},
                {"items", Json::array({predefined("CloseWindow"), predefined("Quit")})}},
           Json{{"text", "Edit"},
                {"items",
                 Json::array({predefined("Undo"), predefined("Redo"), predefined("Separator"),
                              predefined("Cut"), predefined("Copy"), predefined("Paste"),
                              predefined("Separator"), predefined("SelectAll")})}},
           Json{{"text", "View"}, {"items", Json::array({predefined("Fullscreen")})}},
           Json{{"text", "Window"},
                {"items", Json::array({predefined("Minimize"), predefined("Maximize"),
                                       predefined("Separator"), predefined("CloseWindow")})}},
       })}};
  return as_pair(make_node(call, "Menu", options));
}

// Reads or changes one thing of an item; changes are shown at once.
template <class Read>
Json read_item(ipc::Call& call, Read read) {
  Node node = node_of(call);
  std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
  return read(*node);
}
template <class Change>
Json change_item(ipc::Call& call, Change change) {
  Node node = node_of(call);
  {
    std::lock_guard<std::mutex> lock(MenuState::of(call.app).mutex);
    change(*node);
  }
  refresh(call.app, node.get());
  return nullptr;
}

Json menu_text(ipc::Call& call) {
  return read_item(call, [](const MenuNode& n) { return Json(n.text); });
}
Json menu_set_text(ipc::Call& call) {
  auto text = call.args.get<std::string>("text");
  return change_item(call, [&](MenuNode& n) { n.text = text; });
}
Json menu_is_enabled(ipc::Call& call) {
  return read_item(call, [](const MenuNode& n) { return Json(n.enabled); });
}
Json menu_set_enabled(ipc::Call& call) {
  auto enabled = call.args.get<bool>("enabled");
  return change_item(call, [&](MenuNode& n) { n.enabled = enabled; });
}
Json menu_set_accelerator(ipc::Call& call) {
  auto accelerator = call.args.get<std::optional<std::string>>("accelerator").value_or("");
  return change_item(call, [&](MenuNode& n) { n.accelerator = accelerator; });
}
Json menu_is_checked(ipc::Call& call) {
  return read_item(call, [](const MenuNode& n) { return Json(n.checked); });
}
Json menu_set_checked(ipc::Call& call) {
  auto checked = call.args.get<bool>("checked");
  Node node = node_of(call);
  if (node->kind != "Check")
    throw app::CommandError("resource id " + std::to_string(node->rid) + " is not a Check");
  return change_item(call, [&](MenuNode& n) { n.checked = checked; });
}
// An icon item's picture, an image of the image plug-in; null takes it away.
Json menu_set_icon(ipc::Call& call) {
  auto icon = icon_of(call, call.args.get<std::optional<Json>>("icon").value_or(Json(nullptr)));
  return change_item(call, [&](MenuNode& n) { n.icon = icon; });
}

Json macos_only(ipc::Call& call) {
  (void)node_of(call);
  throw app::CommandError(std::string(call.args.command()) + " is only available on macOS");
}

// The item of that resource id in a menu, or null.
MenuNode* find_by_rid(MenuNode& menu, std::uint32_t rid) {
  if (menu.rid == rid) return &menu;
  for (const auto& item : menu.items)
    if (MenuNode* found = find_by_rid(*item, rid)) return found;
  return nullptr;
}

}  // namespace

void menu_entry_chosen(app::App& app, const std::string& label, std::uint32_t handle) {
  auto& state = MenuState::of(app);
  std::string id;
  const MenuNode* toggled = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    MenuNode* item = nullptr;
    if (label.empty())  // a tray icon's menu
      for (const auto& [tray, menu] : state.tray_menus)
        if (!item) item = find_by_rid(*menu, handle);
    for (const auto* menus : {&state.popups, &state.window_menus})
      if (auto it = menus->find(label); !item && it != menus->end())
        item = find_by_rid(*it->second, handle);
    if (!item && state.app_menu) item = find_by_rid(*state.app_menu, handle);
    if (!item) return;
    // The window turned its check mark over already; the item follows.
    if (item->kind == "Check") {
      item->checked = !item->checked;
      toggled = item;
    }
    id = item->id;
  }
  // Other windows and trays that show the same item follow.
  if (toggled) refresh(app, toggled);
  app.events().emit(kMenuEvent, Json(id),
                    label.empty() ? std::nullopt : std::optional<std::string>(label));
}

std::vector<platform::MenuEntry> tray_menu(app::App& app, const std::string& tray_id,
                                           const Json& menu) {
  auto& state = MenuState::of(app);
  if (menu.is_null()) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.tray_menus.erase(tray_id);
    return {};
  }
  const Json& rid = menu.is_array() && !menu.empty() ? menu[0] : menu;
  if (!rid.is_number_unsigned())
    throw app::CommandError(
        "invalid args `menu`: expected a menu as [rid, kind] or its resource id");
  Node node = Resources::of(app).menu(rid.get<std::uint32_t>());
  if (node->kind != "Menu" && node->kind != "Submenu")
    throw app::CommandError("resource id " + rid.dump() + " is not a menu or submenu");
  std::lock_guard<std::mutex> lock(state.mutex);
  state.tray_menus[tray_id] = node;
  return entries_of(*node);
}

std::optional<std::vector<platform::MenuEntry>> app_menu_entries(app::App& app) {
  auto& state = MenuState::of(app);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.app_menu) return std::nullopt;
  return entries_of(*state.app_menu);
}

void register_menu_plugin(PluginTable& table) {
  table.bind("plugin:menu|new", menu_new);
  table.bind("plugin:menu|append", menu_append);
  table.bind("plugin:menu|prepend", menu_prepend);
  table.bind("plugin:menu|insert", menu_insert);
  table.bind("plugin:menu|remove", menu_remove);
  table.bind("plugin:menu|remove_at", menu_remove_at);
  table.bind("plugin:menu|items", menu_items);
  table.bind("plugin:menu|get", menu_get);
  table.bind("plugin:menu|popup", menu_popup);
  table.bind("plugin:menu|create_default", menu_create_default);
  table.bind("plugin:menu|set_as_app_menu", menu_set_as_app_menu);
  table.bind("plugin:menu|set_as_window_menu", menu_set_as_window_menu);
  table.bind("plugin:menu|set_as_windows_menu_for_nsapp", macos_only);
  table.bind("plugin:menu|set_as_help_menu_for_nsapp", macos_only);
  table.bind("plugin:menu|text", menu_text);
  table.bind("plugin:menu|set_text", menu_set_text);
  table.bind("plugin:menu|is_enabled", menu_is_enabled);
  table.bind("plugin:menu|set_enabled", menu_set_enabled);
  table.bind("plugin:menu|set_accelerator", menu_set_accelerator);
  table.bind("plugin:menu|is_checked", menu_is_checked);
  table.bind("plugin:menu|set_checked", menu_set_checked);
  table.bind("plugin:menu|set_icon", menu_set_icon);
}

}  // namespace halcyra::plugins
