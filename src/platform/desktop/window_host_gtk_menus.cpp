// Menu bars, pop-up menus and the menus of tray icons (StatusNotifierItems, whose menus travel
// over dbusmenu) for the GTK window host, with the entries' shortcuts and the standard things a
// predefined entry does. Everything here runs on the host's UI thread.
#include "platform/desktop/window_host_gtk_internal.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace halcyra::platform::gtk_host {

// What a menu entry's activation needs to find its way back.
struct Impl::EntryData {
  std::weak_ptr<Impl> host;
  std::string label;
  std::uint32_t handle = 0;
  std::string role;
};

void Impl::on_entry_activate(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<EntryData*>(data);
  auto self = entry->host.lock();
  if (!self) return;
  if (!entry->role.empty()) return self->perform_role(entry->label, entry->role);
  if (self->options.on_menu) self->options.on_menu(entry->label, entry->handle);
}

void Impl::perform_role(const std::string& label, const std::string& role) {
  if (role == "Quit") {
    std::vector<GtkWidget*> all;
    for (auto& [name, window] : windows) all.push_back(window->window);
    for (GtkWidget* widget : all) gtk_window_close(GTK_WINDOW(widget));
    return;
  }
  Window* w = find(label);
  if (!w) return;
  GtkWindow* gtk = GTK_WINDOW(w->window);
  static const char* const kEditing[] = {"Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo"};
  for (const char* command : kEditing)
    if (role == command) return webkit_web_view_execute_editing_command(w->view, command);
  GdkWindow* shown = gtk_widget_get_window(w->window);
  GdkWindowState state = shown ? gdk_window_get_state(shown) : GdkWindowState(0);
  if (role == "Minimize") return gtk_window_iconify(gtk);
  if (role == "Maximize")
    return (state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_unmaximize(gtk)
                                                : gtk_window_maximize(gtk);
  if (role == "Fullscreen")
    return (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(gtk)
                                                 : gtk_window_fullscreen(gtk);
  if (role == "Hide") return gtk_widget_hide(w->window);
  if (role == "CloseWindow") return gtk_window_close(gtk);
}

bool Impl::parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  std::string gtk_form, part;
  std::vector<std::string> parts;
  for (char c : text + "+") {
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" ||
        m == "cmd" || m == "command")
      gtk_form += "<Control>";
    else if (m == "shift")
      gtk_form += "<Shift>";
    else if (m == "alt" || m == "option")
      gtk_form += "<Alt>";
    else if (m == "super" || m == "meta")
      gtk_form += "<Super>";
    else
      return false;
  }
  std::string k = parts.back();
  if (k.size() == 1) k[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(k[0])));
  gtk_form += k;
  gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
  return key != 0;
}

GtkWidget* Impl::build_entry(const std::string& label, const MenuEntry& e,
                             GtkAccelGroup* accel) {
  GtkWidget* item = nullptr;
  switch (e.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Check:
      item = gtk_check_menu_item_new_with_label(e.text.c_str());
      // Set before the handler is connected: setting it activates the entry.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
      break;
    case MenuEntry::Kind::Submenu: {
      item = gtk_menu_item_new_with_label(e.text.c_str());
      GtkWidget* menu = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      for (const auto& child : e.children)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(label, child, accel));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
      break;
    }
    case MenuEntry::Kind::Normal:
      if (e.icon_rgba.empty() || e.icon_width <= 0 || e.icon_height <= 0 ||
          e.icon_rgba.size() != static_cast<std::size_t>(e.icon_width) * e.icon_height * 4) {
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
      }
      // The image menu item is the one GTK 3 entry with a picture that dbusmenu (a tray
      // icon's menu) carries over too.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      item = gtk_image_menu_item_new_with_label(e.text.c_str());
      {
        GBytes* bytes = g_bytes_new(e.icon_rgba.data(), e.icon_rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, e.icon_width, e.icon_height, e.icon_width * 4);
        g_bytes_unref(bytes);
        if (e.icon_width > 16 || e.icon_height > 16) {
          GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
          g_object_unref(pixbuf);
          pixbuf = small;
        }
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
        g_object_unref(pixbuf);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      break;
  }
  gtk_widget_set_sensitive(item, e.enabled);
  if (e.kind != MenuEntry::Kind::Submenu) {
    g_signal_connect_data(item, "activate", G_CALLBACK(&Impl::on_entry_activate),
                          new EntryData{weak_from_this(), label, e.handle, e.role},
                          [](gpointer data, GClosure*) { delete static_cast<EntryData*>(data); },
                          GConnectFlags(0));
    guint key = 0;
    GdkModifierType mods{};
    if (accel && !e.accelerator.empty() && parse_accelerator(e.accelerator, key, mods))
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  return item;
}

void Impl::set_menu(Window& w, const std::optional<std::vector<MenuEntry>>& bar) {
  GtkWindow* gtk = GTK_WINDOW(w.window);
  if (w.menubar) gtk_widget_destroy(w.menubar);
  w.menubar = nullptr;
  if (w.accel) {
    gtk_window_remove_accel_group(gtk, w.accel);
    g_object_unref(w.accel);
    w.accel = nullptr;
  }
  if (!bar) return;
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(gtk, w.accel);
  w.menubar = gtk_menu_bar_new();
  for (const auto& entry : *bar)
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menubar), build_entry(w.label, entry, w.accel));
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
  gtk_widget_show_all(w.menubar);
}

bool Impl::popup_menu(Window& w, const std::vector<MenuEntry>& entries,
                      std::optional<std::pair<int, int>> at) {
  GdkWindow* shown = gtk_widget_get_window(w.window);
  if (!shown || !gtk_widget_get_visible(w.window)) return false;
  if (w.popup) gtk_widget_destroy(w.popup);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(w.label, entry, nullptr));
  gtk_menu_attach_to_widget(GTK_MENU(menu), w.window, nullptr);
  gtk_widget_show_all(menu);
  w.popup = menu;
  // Gone once closed; later, so that the chosen entry is activated first.
  auto* signal = new SignalData{weak_from_this(), w.label};
  g_signal_connect_data(
      menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
        auto* s = static_cast<SignalData*>(data);
        auto self = s->host.lock();
        if (!self) return;
        GtkWidget* closed = GTK_WIDGET(shell);
        queue([host = s->host, label = s->label, closed] {
          auto self = host.lock();
          if (!self) return;
          if (Window* w = self->find(label); w && w->popup == closed) {
            w->popup = nullptr;
            gtk_widget_destroy(closed);
          }
        });
      }),
      signal, [](gpointer data, GClosure*) { delete static_cast<SignalData*>(data); },
      GConnectFlags(0));
  int x = 0, y = 0;
  if (at) {
    x = at->first, y = at->second;
  } else if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window))) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat))
      gdk_window_get_device_position(shown, pointer, &x, &y, nullptr);
  }
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), shown, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return true;
}

void GtkWindowHost::tray_set(const TrayIcon& icon) {
  impl_->on_ui([&] {
    AppIndicator*& tray = impl_->trays[icon.id];
    bool fresh = !tray;
    if (fresh) {
      // The indicator asks for the session bus without waiting and, when its first property
      // changes come before the bus does, builds its watcher proxy on no connection and never
      // registers. With the process's session bus already connected it is there at once.
      if (!impl_->session_bus)
        impl_->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      tray = app_indicator_new(icon.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    }
    // A StatusNotifier host shows an item only once it has a menu, even an empty one.
    if (fresh || icon.menu) {
      GtkWidget* menu = gtk_menu_new();
      if (icon.menu)
        for (const auto& entry : *icon.menu)
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), impl_->build_entry({}, entry, nullptr));
      gtk_widget_show_all(menu);
      app_indicator_set_menu(tray, GTK_MENU(menu));
    }
    if (icon.icon_path) app_indicator_set_icon_full(tray, icon.icon_path->c_str(), icon.id.c_str());
    if (icon.title) app_indicator_set_title(tray, icon.title->c_str());
    if (icon.visible)
      app_indicator_set_status(
          tray, *icon.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return 0;
  });
}

bool GtkWindowHost::tray_remove(const std::string& id) {
  return impl_->on_ui([&] {
    auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return false;
    g_object_unref(it->second);
    impl_->trays.erase(it);
    return true;
  });
}

bool GtkWindowHost::set_menu(const std::string& label,
                             const std::optional<std::vector<MenuEntry>>& bar) {
  return impl_->on_ui([&] {
    auto* w = impl_->find(label);
    if (!w) return false;
    impl_->set_menu(*w, bar);
    return true;
  });
}

bool GtkWindowHost::popup_menu(const std::string& label, const std::vector<MenuEntry>& entries,
                               std::optional<std::pair<int, int>> at) {
  return impl_->on_ui([&] {
    auto* w = impl_->find(label);
    return w && impl_->popup_menu(*w, entries, at);
  });
}

}  // namespace halcyra::platform::gtk_host
