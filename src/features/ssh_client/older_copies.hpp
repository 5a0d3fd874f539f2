// The older content of remote files written in place (an upload where no temporary can take the
// file's place), kept in the data folder until the file is whole again: "ssh/older-copies/",
// one copy per server and remote path, named for both ("USER@HOST-PORT-PATH.older", the path's
// "/" and "%" written %2F and %25), with a record beside it ("….json": the server, the path and
// the sizes). The copy is whole and on the disk, and its record durable, before the first byte
// of the remote file is overwritten; both go once the upload (or its undo) leaves the file whole.
// Whatever ends the back end meanwhile (a kill, a SIGTERM whose bound cuts the undo, a dropped
// connection), the record stays, and the next session to that server (every upload to that path
// opens one first) puts the older content back over the file and says so in the log, but only
// over a file that is still what the upload can have left: the new content's first chunks
// (each matching the digest the record keeps), then the older content's bytes from there on.
// Any other file (the user's own edit since) is left as it is, the record set aside
// ("….aside") beside the copy, both named in the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "features/ssh_client/session.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

class SftpClient;

// The chunk an upload's WRITEs cover (every one but the last a whole one, at a multiple of it),
// and the one the record's digests of the new content are taken over.
inline constexpr std::uint64_t kKeptChunk = 32768;

class KeptOlderCopies {
 public:
  explicit KeptOlderCopies(std::filesystem::path folder) : folder_(std::move(folder)) {}
  static KeptOlderCopies& of(app::App& app);
  const std::filesystem::path& folder() const { return folder_; }

  // One kept copy while its upload runs: the record held (locked), so no session puts it back.
  struct Kept {
    std::string name;  // the copy's and record's name, without their suffix
    std::filesystem::path copy;
    util::UniqueFd record;
  };
  // The folder (made 0700) in which a copy is written before keep() names it.
  std::filesystem::path ready_folder();
  // Names the whole, flushed copy (a file inside folder()) for the server and path, and writes
  // its record durably. Throws util::Error (nothing kept: the upload must not begin).
  // newer_digests: util::fnv1a_64 of each kKeptChunk of the new content, in order.
  Kept keep(const SshServer& server, const std::string& path, const std::filesystem::path& made,
            std::uint64_t older_size, std::uint64_t newer_size,
            const std::vector<std::uint64_t>& newer_digests);
  // The file is whole again: the copy goes, then the record.
  void done(Kept& kept) noexcept;
  // The upload is over with the file not whole: the copy and record stay for the next session.
  void release(Kept& kept) noexcept;

  // The first work of a session: each kept copy of its server not in use is written back over
  // its remote file where that is still a mix the upload left (the class comment), then the
  // copy and record go; a copy without a record (a kill before it) goes. A file changed since
  // has its record set aside, named in the log; one that cannot be reached keeps both for a
  // later session. Answers the paths put back.
  std::vector<std::string> put_back(SftpClient& sftp);

 private:
  bool take_live(const std::string& name);
  void drop_live(const std::string& name);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::set<std::string> live_;  // names of this process's uploads in place now
};

// The name a server's copy of a remote path is kept under (without its suffix).
std::string kept_copy_name(const SshServer& server, const std::string& path);

}  // namespace halcyra::ssh_client
