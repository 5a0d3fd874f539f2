// One writer per data folder, and the hand-over of a later start to the running instance.
//
// Every process that opens a data folder holds an exclusive lock (flock) on "instance.lock" in
// it for as long as it has the folder open: the lock belongs to the folder's file, so it holds
// across path spellings, bind mounts and network namespaces, and the kernel lets go of it when
// the process ends however it ends. The holder writes its pid and kind into the file.
//
// The running back end also listens on a local socket in the abstract namespace named after the
// application identifier and the folder's device and inode. A later start connects, hands over its
// arguments and working directory, ends its sending, waits for the first to confirm, and ends.
// Both sides check the other's uid (SO_PEERCRED): the abstract namespace is shared with the
// machine's other users, who may bind the name first.
// The first takes each hand-over whole within 5 s of its connection, through the connection
// facility (platform/connection_server.hpp), so a peer that drips or stays silent holds up no
// other start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

// Which file a folder is, whatever path names it.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The folder's device and inode; none when it cannot be looked at.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder);

// What holds a data folder: a back end (desktop entry or `serve`, with a bridge) or a command
// line running a command in its own process (no bridge).
enum class FolderHolderKind { BackEnd, CommandLine };

struct FolderHolder {
  std::int64_t pid = 0;
  FolderHolderKind kind = FolderHolderKind::BackEnd;
};

// The exclusive lock on a data folder, held until the object goes (or the process ends).
class FolderLock {
 public:
  // The lock file's name in the folder.
  static constexpr const char* kFileName = "instance.lock";

  // Takes the lock without waiting and writes this process's pid and kind into the file; none
  // when another process holds it. The folder must exist. Throws std::system_error when the
  // file cannot be opened or locked for another reason (the folder is not writable, say).
  static std::optional<FolderLock> try_take(const std::filesystem::path& folder,
                                            FolderHolderKind kind);

  // Who holds the folder's lock as its file says; none when the file names no holder (it is
  // free, or its holder is writing its name this moment).
  static std::optional<FolderHolder> holder(const std::filesystem::path& folder);

  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = default;

  // Whether this lock is the one of that folder.
  bool guards(const std::filesystem::path& folder) const;
  const FolderIdentity& identity() const { return identity_; }

 private:
  FolderLock(util::UniqueFd fd, FolderIdentity identity)
      : fd_(std::move(fd)), identity_(identity) {}
  util::UniqueFd fd_;
  FolderIdentity identity_;
};

class RawServer;
struct RawConnection;

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The socket name for an identifier and a data folder (its device and inode).
  static std::string socket_name(const std::string& identifier, const FolderIdentity& folder);

  // What a hand-over came to: taken by the running instance, not taken (no listener, or one
  // that did not confirm), or refused unsent because the listener is another user's (its
  // SO_PEERCRED uid, in `listener_uid`): nothing of the start reaches another user.
  struct HandOverResult {
    enum class Outcome { kTaken, kNotTaken, kOtherUsersListener };
    Outcome outcome = Outcome::kNotTaken;
    std::uint32_t listener_uid = 0;
  };
  // Tries to forward to a running instance of this user.
  static HandOverResult forward_to_running(const std::string& name,
                                           const std::vector<std::string>& args,
                                           const std::string& cwd);

  // Becomes the running instance: listens and calls callback for each later start (on the
  // listener's thread). Throws std::system_error when the name is taken.
  SingleInstance(const std::string& name, Callback callback);
  ~SingleInstance();

 private:
  void take(RawConnection c);

  Callback callback_;
  // The connection facility's raw form takes each hand-over whole (up to the end of its
  // sending) under one deadline, and pauses when descriptors are short.
  std::unique_ptr<RawServer> server_;
};

}  // namespace halcyra::platform
