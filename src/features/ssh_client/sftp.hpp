// SFTP version 3 on a channel of an SSH session, spoken here directly so that transfers can
// keep several READ or WRITE requests in flight; the per-host (or per-terminal) SFTP workers
// that own those sessions; and the listing, removal and transfer work they serve.
//
// Failures throw util::Error with the SFTP error text: "<status name>: <server message>",
// "I/O: ..." for a broken channel, "Timeout: <operation> <path> (no answer within 10 s)"
// after 10 s without an answer, "Unexpected packet" for an answer of the wrong type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"

struct ssh_channel_struct;

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

class SshSession;
class SessionStops;

struct SftpAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;  // present with uid
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;
  bool is_dir() const { return permissions && (*permissions & 0xF000) == 0x4000; }
  bool is_link() const { return permissions && (*permissions & 0xF000) == 0xA000; }
  bool is_regular() const { return permissions && (*permissions & 0xF000) == 0x8000; }
};

// What a SETSTAT changes: each field given is set, the others left as they are.
struct SftpSetAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // uid, gid
  std::optional<std::uint32_t> permissions;
};

struct SftpEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> modified;
  std::optional<std::string> permissions;
  std::optional<std::string> owner;
};

struct SftpListing {
  std::string path;
  std::vector<SftpEntry> entries;
};

struct TransferEvent {
  std::string id;
  std::string name;
  std::string direction;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
};

// A part of a remote file: [offset, end), or from offset to the file's end.
struct SftpRange {
  static constexpr std::uint64_t kToEnd = ~std::uint64_t{0};
  std::uint64_t offset = 0;
  std::uint64_t end = kToEnd;
};

class SftpPartner;

// A request the server answered with a failure status (its code: 2 no such file, 3 permission
// denied, ...); the text is that of every SFTP failure.
class SftpStatusError : public util::Error {
 public:
  SftpStatusError(std::uint32_t code, const std::string& text) : util::Error(text), code_(code) {}
  std::uint32_t code() const { return code_; }
  static constexpr std::uint32_t kNoSuchFile = 2;
  static constexpr std::uint32_t kPermissionDenied = 3;
  static constexpr std::uint32_t kFailure = 4;

 private:
  std::uint32_t code_;
};

class SftpPartner;
struct SshServer;

// One SFTP session; used by one thread at a time (the thread that owns the SSH session).
class SftpClient {
 public:
  // Opens the "sftp" subsystem on a new channel and agrees on version 3.
  static std::unique_ptr<SftpClient> open(SshSession& session);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;
  // For a client whose session is already gone (and its channels with it): the destructor then
  // leaves the channel alone.
  void forget_channel() noexcept { channel_ = nullptr; }
  // The server of the session the client runs on.
  const SshServer& server() const;
  // A request of it got no answer within the response limit: the session is no longer used
  // (every later request fails at once with the same text), and its worker ends.
  bool timed_out() const { return !timed_out_.empty(); }

  std::string realpath(const std::string& path);
  SftpAttrs stat(const std::string& path);
  SftpAttrs lstat(const std::string& path);
  void mkdir(const std::string& path);
  void rmdir(const std::string& path);
  void remove(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // The directory's entries in server order, "." and ".." left out. A raised stop ends the
  // reading after the batch in flight (the handle closed), with kCallerGoneText.
  std::vector<SftpEntry> list_dir(const std::string& dir, std::stop_token stop = {});
  // The attributes of an open file, and a change of them (FSTAT, FSETSTAT).
  SftpAttrs fstat(const std::string& handle);
  void fsetstat(const std::string& handle, const SftpSetAttrs& attrs);
  void setstat(const std::string& path, const SftpSetAttrs& attrs);
  // FSETSTAT, else SETSTAT of the handle's path where the server refuses the first; throws the
  // first refusal when both are refused.
  void set_attributes(const std::string& handle, const SftpSetAttrs& attrs);
  std::string readlink(const std::string& path);
  // The bytes free for the login on the path's file system (statvfs@openssh.com); none where
  // the server does not say.
  std::optional<std::uint64_t> free_bytes(const std::string& path);

  // permissions, when given, are those a file the open creates gets.
  std::string open_file(const std::string& path, std::uint32_t flags,
                        std::optional<std::uint32_t> permissions = std::nullopt);
  void close_handle(const std::string& handle) noexcept;
  // Closes the handle and throws when the server reports a failure (a write it could not
  // finish).
  void close_checked(const std::string& handle);
  // Renames from over to, replacing to in one step where the server can
  // (posix-rename@openssh.com); elsewhere to is removed first.
  void replace(const std::string& from, const std::string& to);

  // Reads the ranges claim hands out, one after the other, with several READs in flight, until
  // claim has none left or the file ends. The bytes of each answer go from the channel
  // straight into the room(size) gives, then placed(offset, size) says where in the file they
  // belong. When reading fails, unread gets every part of the claimed ranges not yet placed
  // before the error is thrown.
  void read_ranges(const std::string& handle,
                   const std::function<std::optional<SftpRange>()>& claim,
                   const std::function<char*(std::size_t size)>& room,
                   const std::function<void(std::uint64_t offset, std::size_t size)>& placed,
                   const std::function<void(SftpRange)>& unread);
  // Writes what fill puts into the room it is given (it answers the byte count, 0 = end) with
  // several WRITEs in flight; confirmed gets the running total of bytes the server acknowledged.
  // The room lies inside the request being built, so the bytes are copied once on their way.
  void write_all(const std::string& handle,
                 const std::function<std::size_t(char* room, std::size_t size)>& fill,
                 const std::function<void(std::uint64_t)>& confirmed);

  // The second session a large download may share its reads with: none for a terminal's
  // client, nor once one has failed. Made on first use by what offer_partner gave.
  void offer_partner(std::function<std::unique_ptr<SftpPartner>()> make);
  SftpPartner* partner();

  struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after the id
  };

 private:
  SftpClient(ssh_channel_struct* channel, SshSession& session);
  // The start of a reply: its type, its id and the bytes of it still to read.
  struct Head {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t left = 0;
  };
  void init();
  // The request of the type with the payload, numbered and sent; answers its id.
  std::uint32_t send(std::uint8_t type, std::string_view payload);
  // Sends the request built in out_ (its first 9 bytes left for the length, type and id)
  // after numbering it; answers its id.
  std::uint32_t send_built(std::uint8_t type);
  Packet await(std::uint32_t id);
  Packet read_packet();
  Head read_head();
  Packet read_body(const Head& head);
  void read_exact(char* out, std::size_t size);
  // Throws the failure of the channel: text, else libssh's; the stop's text for a session the
  // back end's end shut.
  [[noreturn]] void fail_io(const char* text = nullptr) const;
  // Throws the failure status p carries; path names what it was about, where one is.
  [[noreturn]] static void fail_status(const Packet& p, std::string_view path = {});
  // Reads and drops size bytes of the reply being read.
  void skip(std::size_t size);
  // What the requests from now on are about ("mkdir /srv/new"): a time-out names it.
  void asking(std::string_view operation, std::string_view path);
  // The path a handle was opened for, for a time-out's text.
  std::string_view path_of(const std::string& handle) const;
  void expect_ok(std::uint32_t id, std::string_view path = {});
  SftpAttrs attrs_request(std::uint8_t type, const std::string& path);
  SftpAttrs attrs_reply(const Packet& p, std::string_view path);

  ssh_channel_struct* channel_;
  SshSession& session_;
  std::uint32_t next_id_ = 1;
  bool posix_rename_ = false;  // the server offers posix-rename@openssh.com
  bool statvfs_ = false;       // and statvfs@openssh.com
  std::uint32_t read_chunk_ = 32768;  // the most one READ asks for, as the server allows
  std::map<std::uint32_t, Packet> early_;
  std::string asking_;
  std::map<std::string, std::string> handle_paths_;
  std::string timed_out_;  // the text of the time-out, once one came
  // The request being built, kept so that a transfer allocates nothing per request.
  std::string out_;
  std::function<std::unique_ptr<SftpPartner>()> make_partner_;
  std::unique_ptr<SftpPartner> partner_;
};

std::string sftp_join_path(const std::string& dir, const std::string& name);
// Remote names and paths are the server's bytes inside the client; the front end sees them in
// their shown form (util::shown_name), read back with util::name_from_shown.
std::string sftp_mode_string(std::uint32_t permissions);
// nullopt: rejected; else the owner field (possibly absent).
std::optional<std::optional<std::string>> sftp_parse_longname(const std::string& longname);
bool sftp_entry_before(const SftpEntry& a, const SftpEntry& b);
// The display name of a transfer: the last component, both separators counted.
std::string transfer_name(const std::string& path);

// A raised stop ends the listing between batches, before its sort and before its answer.
SftpListing sftp_list(SftpClient& sftp, const std::string& path, std::stop_token stop = {});
// Removes the path, a folder with everything below it. A raised stop ends the removal before
// its next entry, with kCallerGoneText: what was removed stays removed, as a cancelled
// `rm -r` leaves it.
void sftp_remove_tree(SftpClient& sftp, const std::string& path, std::stop_token stop = {});
// A raised caller_gone ends a transfer at its next chunk, as a failure does: the older file
// on the other side stays. An upload answers what it could not keep of the files it replaced
// (their mode, owner or group, on a server refusing FSETSTAT and SETSTAT), none when all was
// kept.
std::optional<std::string> sftp_upload(app::App& app, SftpClient& sftp,
                                       const std::string& local_path,
                                       const std::string& remote_path,
                                       std::stop_token caller_gone = {});
void sftp_download(app::App& app, SftpClient& sftp, const std::string& remote_path,
                   const std::string& local_path, std::stop_token caller_gone = {});

// Runs one request on the host's SFTP worker (or the terminal's, when session_id names an
// open terminal), opening the worker when none is live. Throws util::Error with the text.
// A request whose caller left (caller_gone) before the worker took it is dropped unrun.
void sftp_request(app::App& app, const std::string& host_id, bool trust_changed,
                  const std::optional<std::string>& session_id,
                  std::function<void(SftpClient&)> work, std::stop_token caller_gone = {});

// The process's SFTP workers by key: the host id, or "shell:" and a terminal's session id.
class SftpWorkers {
 public:
  struct Worker;
  static SftpWorkers& of(app::App& app);
  SftpWorkers();
  ~SftpWorkers();
  std::shared_ptr<Worker> find(const std::string& key);
  void put(const std::string& key, std::shared_ptr<Worker> worker);
  void remove(const std::string& key);
  void remove_if(const std::string& key, std::uint64_t id);
  std::uint64_t next_id();
  // The back end's end: every session of the workers shut, so their transfers fail at once
  // (their partial files left as a failure leaves them), then every worker ended and joined.
  // No worker is opened afterwards.
  void stop_all();
  // Every worker ended (its session closed with its disconnect) and joined; a later request
  // opens a new one.
  void close_all();
  // What the sessions the workers run on (their own, their partners', a terminal's) are put
  // under.
  const std::shared_ptr<SessionStops>& stops() const { return stops_; }

 private:
  const std::shared_ptr<SessionStops> stops_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Worker>> all_;
  std::uint64_t counter_ = 1;
};

}  // namespace halcyra::ssh_client

HALCYRA_RECORD(halcyra::ssh_client::SftpEntry, "SftpEntry", field("name", &T::name),
               field("path", &T::path), field("isDir", &T::is_dir), field("size", &T::size),
               field("modified", &T::modified), field("permissions", &T::permissions),
               field("owner", &T::owner));
HALCYRA_RECORD(halcyra::ssh_client::SftpListing, "SftpListing", field("path", &T::path),
               field("entries", &T::entries));
HALCYRA_RECORD(halcyra::ssh_client::TransferEvent, "TransferEvent", field("id", &T::id),
               field("name", &T::name), field("direction", &T::direction),
               field("transferred", &T::transferred), field("total", &T::total),
               field("done", &T::done), field("error", &T::error));
