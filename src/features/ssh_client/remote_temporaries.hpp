// The program's own temporaries on SFTP servers. An upload records its remote temporary in the
// data folder ("ssh/pending-uploads/", one small file per upload) before it opens it, and drops
// the record once the temporary is renamed over its target or removed. A back end killed in
// between leaves the record, so the next SFTP session to that server removes the temporary.
// Only what a record names is ever removed: a file that merely looks like a temporary is never
// touched.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "features/ssh_client/session.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

class SftpClient;

class RemoteTemporaries {
 public:
  explicit RemoteTemporaries(std::filesystem::path folder) : folder_(std::move(folder)) {}
  static RemoteTemporaries& of(app::App& app);

  // Records durably that path on server is about to be created as a temporary; answers the
  // record's token. Throws util::Error when the record cannot be written.
  std::string record(const SshServer& server, const std::string& path);
  // The temporary is gone (renamed or removed): its record goes.
  void forget(const std::string& token) noexcept;
  // The upload is over but its temporary may still be on the server (its removal failed):
  // the record stays for the next session to that server.
  void release(const std::string& token) noexcept;

  // Removes, through sftp, each recorded temporary of sftp's server that is still a regular
  // file, and drops the records of that server whose file is gone or is no regular file, and
  // every record that cannot be read. Records of other servers, and of uploads running now,
  // stay. A failure that is not the server's answer for one file (a cut connection) is thrown.
  void clear(SftpClient& sftp);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path file_of(const std::string& token) const;
  bool is_live(const std::string& token);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::set<std::string> live_;  // tokens of the uploads of this process still running
};

// A remote temporary while its upload runs: recorded from before it is made; the record goes
// with done(), or stays (for the next session to that server) when the upload ends without it.
class RecordedTemporary {
 public:
  RecordedTemporary(RemoteTemporaries& book, const SshServer& server, const std::string& path)
      : book_(book), token_(book.record(server, path)) {}
  ~RecordedTemporary() {
    if (!token_.empty()) book_.release(token_);
  }
  RecordedTemporary(const RecordedTemporary&) = delete;
  RecordedTemporary& operator=(const RecordedTemporary&) = delete;
  // The temporary no longer exists on the server (or never came to).
  void done() noexcept {
    if (token_.empty()) return;
    book_.forget(token_);
    token_.clear();
  }

 private:
  RemoteTemporaries& book_;
  std::string token_;
};

}  // namespace halcyra::ssh_client
