#include "features/remote_desktop/service/settings.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include <unistd.h>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/remote_desktop/protocol/identity.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {

std::string default_device_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    std::string text(name);
    for (char c : text)
      if (!std::isspace(static_cast<unsigned char>(c))) return text;
  }
  return "Ferrowind";
}

RemoteDesktopSettings first_start_settings() {
  RemoteDesktopSettings s;
  s.deviceName = default_device_name();
  s.deviceId = rd_generate_device_id();
  s.password = random_code8();
  s.passwordMode = "temporary";
  return s;
}

RemoteDesktopSettings rd_settings_from_value(const json::Json& value) {
  return json::decode<RemoteDesktopSettings>(value);
}

RemoteDesktopSettings rd_settings_reader(std::string_view text) {
  return json::decode_text<RemoteDesktopSettings>(text);
}

namespace {

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

RemoteDesktopSettings rd_normalize_settings(RemoteDesktopSettings incoming,
                                            const RemoteDesktopSettings& stored) {
  incoming.deviceName = trimmed(incoming.deviceName);
  incoming.password = trimmed(incoming.password);
  incoming.idServer = trimmed(incoming.idServer);
  if (incoming.deviceName.empty()) throw util::Error("设备名不能为空");
  if (characters(incoming.password) < 4) throw util::Error("密码至少 4 位");
  if (incoming.listenPort < 1024) throw util::Error("端口需要大于等于 1024");
  incoming.maxWidth = std::clamp<std::uint32_t>(incoming.maxWidth, 320, 4096);
  incoming.frameIntervalMs = std::clamp<std::uint64_t>(incoming.frameIntervalMs, 50, 1000);
  if (incoming.passwordMode != "fixed") incoming.passwordMode = "temporary";
  incoming.deviceId = stored.deviceId;
  incoming.peers = stored.peers;
  incoming.recent = stored.recent;
  return incoming;
}

void rd_save_peer(RemoteDesktopSettings& settings, SavedPeer peer) {
  const std::string host = trimmed(peer.host);
  if (host.empty() || peer.port == 0) throw util::Error("地址无效");
  SavedPeer entry{trimmed(peer.id), trimmed(peer.alias), host, peer.port, trimmed(peer.note),
                  trimmed(peer.mac)};
  if (entry.id.empty()) entry.id = host;
  if (entry.alias.empty()) entry.alias = host;
  for (auto& existing : settings.peers) {
    if (existing.id == entry.id) {
      existing = std::move(entry);
      return;
    }
  }
  settings.peers.push_back(std::move(entry));
}

json::Json rd_settings_compact(const RemoteDesktopSettings& settings) {
  return json::encode(settings);
}

SettingsStore::SettingsStore(std::filesystem::path folder)
    : folder_(std::move(folder)),
      file_(folder_ / "settings.json"),
      secrets_(folder_ / "settings.key") {}

SettingsStore& SettingsStore::of(app::App& app) {
  return app.state_or_make<SettingsStore>(app.paths().data_dir() / "remote-desktop");
}

std::string SettingsStore::file_text(const RemoteDesktopSettings& settings) {
  RemoteDesktopSettings sealed = settings;
  // The key is made in the folder on first use: the folder is owner-only before that.
  app::create_private_folder(folder_);
  try {
    sealed.password = secrets_.protect(settings.password);
  } catch (const std::exception& e) {
    throw util::Error(std::string("编码设置失败: ") + app::failure_text(e));
  }
  return json::dump_pretty(json::encode(sealed));
}

void SettingsStore::save_locked(const RemoteDesktopSettings& settings) {
  std::string text = file_text(settings);
  try {
    app::create_private_folder(folder_);
    util::replace_file_atomically(file_, text, true);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存远程桌面设置失败: ") + app::failure_text(e));
  }
}

RemoteDesktopSettings SettingsStore::load() {
  std::lock_guard lock(mutex_);
  if (cache_) return *cache_;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec) || ec) {
    RemoteDesktopSettings fresh = first_start_settings();
    save_locked(fresh);
    cache_ = fresh;
    return fresh;
  }
  std::string text;
  try {
    text = util::read_file(file_);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取远程桌面设置失败: ") + app::failure_text(e));
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("读取远程桌面设置失败: stream did not contain valid UTF-8");
  RemoteDesktopSettings settings;
  try {
    settings = rd_settings_reader(text);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析远程桌面设置失败: ") + app::failure_text(e));
  }
  try {
    settings.password = secrets_.unprotect(settings.password);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取远程桌面设置失败: ") + app::failure_text(e));
  }
  cache_ = settings;
  return settings;
}

void SettingsStore::store(const RemoteDesktopSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    save_locked(settings);
    cache_ = settings;
  }
  std::lock_guard lock(watchers_->mutex);
  for (auto& [id, changed] : watchers_->changed) changed();
}

std::shared_ptr<void> SettingsStore::watch(std::function<void()> changed) {
  std::lock_guard lock(watchers_->mutex);
  const std::uint64_t id = watchers_->next++;
  watchers_->changed.emplace(id, std::move(changed));
  return std::shared_ptr<void>(nullptr, [watchers = watchers_, id](void*) {
    std::lock_guard lock(watchers->mutex);
    watchers->changed.erase(id);
  });
}

}  // namespace halcyra::remote_desktop
