// What pages hold by resource id: images of the image plug-in, tray icons and menus with their
// items. Ids are never reused within a process; "plugin:resources|close" lets one go. The images
// held together are bounded: past kMaxImageBytes a new one is refused with a text saying so
// (none held is let go behind a page's back: a page may still use any id it was given).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/errors.hpp"

namespace halcyra::plugins {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
};

struct Tray {
  std::string id;
  std::string icon_dir;  // where its icons are written for the StatusNotifier host to read
};

// A menu or one of its items, of the kind the page named: "Menu" (a menu bar or pop-up menu),
// "Submenu", "MenuItem", "Check", "Icon" or "Predefined". Read and changed only under the menu
// plug-in's lock (menu.cpp); a menu's items are items of the other kinds but "Menu".
struct MenuNode {
  std::string kind;
  std::string id;
  std::uint32_t rid = 0;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::string role;  // a predefined item's standard action ("Separator", "Copy", …)
  std::shared_ptr<const Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;
};

class Resources {
 public:
  static Resources& of(app::App& app) { return app.state_or_make<Resources>(); }

  struct Entry {
    std::shared_ptr<const Image> image;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<MenuNode> menu{};
  };

  static constexpr std::uint64_t kMaxImageBytes = 512ull << 20;

  std::uint32_t add_image(std::shared_ptr<const Image> image) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t size = image->rgba.size();
    if (size > kMaxImageBytes - image_bytes_)
      throw app::CommandError(
          "the image plug-in already holds " + mib(image_bytes_) + " of images and this one needs " +
          mib(size) + ", more than the " + mib(kMaxImageBytes) +
          " it may hold: close images with plugin:resources|close first");
    image_bytes_ += size;
    std::uint32_t id = next_++;
    entries_.emplace(id, Entry{std::move(image), nullptr});
    return id;
  }
  // The bytes of the images held now.
  std::uint64_t image_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_bytes_;
  }
  std::uint32_t add_tray(std::shared_ptr<Tray> tray) { return add({nullptr, std::move(tray)}); }
  // Gives the node its resource id.
  std::uint32_t add_menu(std::shared_ptr<MenuNode> menu) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t id = next_++;
    menu->rid = id;
    entries_.emplace(id, Entry{nullptr, nullptr, std::move(menu)});
    return id;
  }

  std::shared_ptr<const Image> image(std::uint32_t id) {
    auto entry = find(id);
    if (!entry.image) throw invalid(id);
    return entry.image;
  }
  std::shared_ptr<Tray> tray(std::uint32_t id) {
    auto entry = find(id);
    if (!entry.tray) throw invalid(id);
    return entry.tray;
  }
  std::shared_ptr<MenuNode> menu(std::uint32_t id) {
    auto entry = find(id);
    if (!entry.menu) throw invalid(id);
    return entry.menu;
  }
  // The tray icon's resource id, by the tray's own id.
  std::optional<std::uint32_t> tray_by_id(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [rid, entry] : entries_)
      if (entry.tray && entry.tray->id == id) return rid;
    return std::nullopt;
  }
  // What was closed; none when the id holds nothing.
  std::optional<Entry> close(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry gone = std::move(it->second);
    entries_.erase(it);
    if (gone.image) image_bytes_ -= gone.image->rgba.size();
    return gone;
  }

 private:
  std::uint32_t add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t id = next_++;
    entries_.emplace(id, std::move(entry));
    return id;
  }
  Entry find(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? Entry{} : it->second;
  }
  static std::string mib(std::uint64_t bytes) {
    return std::to_string((bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0)) + " MiB";
  }
  static app::CommandError invalid(std::uint32_t id) {
    return app::CommandError("resource id " + std::to_string(id) + " is invalid");
  }

  std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::uint64_t image_bytes_ = 0;  // of the images in entries_
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace halcyra::plugins
