#include "features/ssh_client/remote_temporaries.hpp"

#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/ssh_client/sftp.hpp"
#include "json/record.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

namespace halcyra::ssh_client {

// One record: the server and the path of the temporary on it.
struct PendingUpload {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string path;
};

}  // namespace halcyra::ssh_client

HALCYRA_RECORD(halcyra::ssh_client::PendingUpload, "PendingUpload", field("host", &T::host),
               field("port", &T::port), field("username", &T::username),
               field("path", &T::path));

namespace halcyra::ssh_client {

namespace {

constexpr const char* kSuffix = ".json";

void remove_quietly(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

RemoteTemporaries& RemoteTemporaries::of(app::App& app) {
  return app.state_or_make<RemoteTemporaries>(app.paths().data_dir() / "ssh" / "pending-uploads");
}

std::filesystem::path RemoteTemporaries::file_of(const std::string& token) const {
  return folder_ / (token + kSuffix);
}

bool RemoteTemporaries::is_live(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.count(token) > 0;
}

std::string RemoteTemporaries::record(const SshServer& server, const std::string& path) {
  const std::string token = util::new_uuid_v4();
  {
    // Live before its file exists, so a clear running meanwhile never takes it for a dead one.
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(token);
  }
  try {
    app::create_private_folder(folder_);
    // The path in its display form: JSON holds text, and the server's bytes come back whole.
    const PendingUpload entry{server.host, server.port, server.username, util::shown_name(path)};
    util::replace_file_atomically(file_of(token), json::dump(json::encode(entry)), true);
  } catch (const std::exception& e) {
    forget(token);
    throw util::Error(std::string("无法记录上传的临时文件: ") + app::failure_text(e));
  }
  return token;
}

void RemoteTemporaries::forget(const std::string& token) noexcept {
  remove_quietly(file_of(token));
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(token);
}

void RemoteTemporaries::release(const std::string& token) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(token);
}

void RemoteTemporaries::clear(SftpClient& sftp) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == kSuffix) files.push_back(it->path());
  }
  const SshServer& server = sftp.server();
  for (const std::filesystem::path& file : files) {
    if (is_live(file.stem().string())) continue;
    PendingUpload entry;
    try {
      entry = json::decode_text<PendingUpload>(util::read_file(file));
      entry.path = util::name_from_shown(entry.path);
    } catch (const std::exception&) {
      remove_quietly(file);  // unreadable, or gone meanwhile
      continue;
    }
    if (SshServer{entry.host, entry.port, entry.username} != server) continue;
    try {
      SftpAttrs found = sftp.lstat(entry.path);
      // Only a regular file is the program's temporary; anything else there is left alone.
      if (found.permissions && (*found.permissions & 0xF000) == 0x8000) sftp.remove(entry.path);
    } catch (const SftpStatusError& e) {
      // Gone already; any other answer (no permission) leaves the record for a later session.
      if (e.code() != SftpStatusError::kNoSuchFile) {
        app::log::warn("ssh 无法删除上传留下的临时文件 " + util::shown_name(entry.path) + ": " + e.what());
        continue;
      }
    }
    remove_quietly(file);
  }
}

}  // namespace halcyra::ssh_client
