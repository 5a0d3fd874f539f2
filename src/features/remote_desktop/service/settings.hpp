// The remote-desktop settings: one record kept in "remote-desktop/settings.json" of the data
// folder, the access password sealed at rest under the feature's own key file. The loader reads
// the file once per process and hands out copies; every change saves a whole record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "platform/system/secrets.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

inline constexpr std::uint16_t kDefaultListenPort = 41216;

struct SavedPeer {
  std::string id;
  std::string alias;
  std::string host;
  std::uint16_t port = 0;
  std::string note;
  std::string mac;
  friend bool operator==(const SavedPeer&, const SavedPeer&) = default;
};

struct RecentPeer {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string mac;
  std::uint64_t at = 0;
  friend bool operator==(const RecentPeer&, const RecentPeer&) = default;
};

struct RemoteDesktopSettings {
  std::string deviceName;
  std::string deviceId;
  std::string password;
  std::string passwordMode;
  std::uint16_t listenPort = kDefaultListenPort;
  std::uint32_t maxWidth = 2560;
  std::uint64_t frameIntervalMs = 100;
  std::vector<SavedPeer> peers;
  std::string idServer;
  bool runIdServer = false;
  bool unattended = false;
  bool launchAtLogin = false;
  bool allowInput = true;
  bool allowClipboard = true;
  bool allowFile = true;
  bool allowTerminal = true;
  bool allowForward = true;
  bool allowAudio = true;
  bool allowPower = true;
  bool lockAfterSession = false;
  bool reverseWheel = false;
  bool swapMouse = false;
  bool swapCtrlCmd = false;
  std::vector<RecentPeer> recent;
  friend bool operator==(const RemoteDesktopSettings&, const RemoteDesktopSettings&) = default;
};

// The computer's host name when it holds something other than blanks, else "Ferrowind".
std::string default_device_name();
// The record of a first start: a new device id and access code, "temporary" passwords.
RemoteDesktopSettings first_start_settings();

// Reads the settings from text (one JSON value, blanks around it) or from a parsed value.
// Throws json::ParseError / json::DecodeError with the reader's text; reading from text adds
// the line and column where the fault was found to every error, from a value none.
RemoteDesktopSettings rd_settings_reader(std::string_view text);
RemoteDesktopSettings rd_settings_from_value(const json::Json& value);
// Settings from the front end made fit to save: texts trimmed, limits checked ("设备名不能为空",
// "密码至少 4 位", "端口需要大于等于 1024"), sizes clamped, the identity and both lists kept from
// the stored record. Throws util::Error.
RemoteDesktopSettings rd_normalize_settings(RemoteDesktopSettings incoming,
                                            const RemoteDesktopSettings& stored);
// An address-book entry saved or replaced by id (trimmed; "地址无效" without host or port).
void rd_save_peer(RemoteDesktopSettings& settings, SavedPeer peer);

// The compact form the front end receives: the password itself.
json::Json rd_settings_compact(const RemoteDesktopSettings& settings);

// The process-wide settings of one application.
class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path folder);
  static SettingsStore& of(app::App& app);

  // A copy of the settings; the first call reads the file, or creates it with the first-start
  // record. Throws util::Error with the loader's texts.
  RemoteDesktopSettings load();
  // Writes the whole record and makes it the process-wide copy, then tells whoever watches.
  // Throws util::Error.
  void store(const RemoteDesktopSettings& settings);
  // Calls `changed` after every store() while the handle lives (its end waits for a call that
  // runs): how a thread that acts on the settings learns of a change without looking again
  // and again.
  std::shared_ptr<void> watch(std::function<void()> changed);

  // The indented text of the file, the password sealed.
  std::string file_text(const RemoteDesktopSettings& settings);
  const std::filesystem::path& file() const { return file_; }

 private:
  void save_locked(const RemoteDesktopSettings& settings);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  platform::SecretStore secrets_;
  // Held across the file work too, so that two first loads cannot create two identities and
  // two saves cannot lose each other's changes.
  std::mutex mutex_;
  std::optional<RemoteDesktopSettings> cache_;
  struct Watchers {
    std::mutex mutex;  // held while they are called
    std::map<std::uint64_t, std::function<void()>> changed;
    std::uint64_t next = 0;
  };
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

}  // namespace halcyra::remote_desktop

HALCYRA_RECORD(halcyra::remote_desktop::SavedPeer, "SavedPeer", field("id", &T::id),
               field("alias", &T::alias), field("host", &T::host), field("port", &T::port),
               field("note", &T::note, kDefault), field("mac", &T::mac, kDefault));
HALCYRA_RECORD(halcyra::remote_desktop::RecentPeer, "RecentPeer", field("id", &T::id),
               field("name", &T::name), field("host", &T::host), field("port", &T::port),
               field("mac", &T::mac, kDefault), field("at", &T::at));
HALCYRA_RECORD(
    halcyra::remote_desktop::RemoteDesktopSettings, "RemoteDesktopSettings",
    field("deviceName", &T::deviceName), field("deviceId", &T::deviceId),
    field("password", &T::password), field("passwordMode", &T::passwordMode),
    field("listenPort", &T::listenPort), field("maxWidth", &T::maxWidth),
    field("frameIntervalMs", &T::frameIntervalMs), field("peers", &T::peers, kDefault),
    field("idServer", &T::idServer, kDefault), field("runIdServer", &T::runIdServer, kDefault),
    field("unattended", &T::unattended, kDefault),
    field("launchAtLogin", &T::launchAtLogin, kDefault),
    field("allowInput", &T::allowInput, kDefault),
    field("allowClipboard", &T::allowClipboard, kDefault),
    field("allowFile", &T::allowFile, kDefault),
    field("allowTerminal", &T::allowTerminal, kDefault),
    field("allowForward", &T::allowForward, kDefault),
    field("allowAudio", &T::allowAudio, kDefault), field("allowPower", &T::allowPower, kDefault),
    field("lockAfterSession", &T::lockAfterSession, kDefault),
    field("reverseWheel", &T::reverseWheel, kDefault), field("swapMouse", &T::swapMouse, kDefault),
    field("swapCtrlCmd", &T::swapCtrlCmd, kDefault), field("recent", &T::recent, kDefault));
