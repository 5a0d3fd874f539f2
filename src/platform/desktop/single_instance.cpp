#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/serve/connection_server.hpp"
#include "platform/serve/listening_socket.hpp"
#include "platform/serve/send_all.hpp"
#include "util/text_parse.hpp"

namespace halcyra::platform {
// What a second start hands to the running instance.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
}  // namespace halcyra::platform

HALCYRA_RECORD(halcyra::platform::HandOver, "HandOver", field("args", &T::args),
               field("cwd", &T::cwd));

namespace halcyra::platform {

namespace {

// How long a later start may take over its whole hand-over, and how much it may send.
constexpr std::chrono::seconds kHandOverTime{5};
constexpr std::size_t kMaxHandOver = std::size_t{1} << 20;

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace: nothing on disk to go stale.
  std::size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

// Reads until the peer shuts its side or the limit is reached.
std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

namespace {

constexpr std::string_view kBackEndWord = "back-end";
constexpr std::string_view kCommandLineWord = "command-line";

}  // namespace

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& folder,
                                               FolderHolderKind kind) {
  const std::filesystem::path file = folder / kFileName;
  // Close-on-exec: a program a workflow starts must never carry the lock past our end.
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + file.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot look at " + file.string());
  std::string text = std::to_string(::getpid()) + " " +
                     std::string(kind == FolderHolderKind::BackEnd ? kBackEndWord
                                                                   : kCommandLineWord) +
                     "\n";
  // The name of the holder is a help for the others' messages; the lock decides alone. Written
  // over the last holder's name and only then cut to its length: a reader meanwhile still finds
  // a whole first line, and a name as long as the last one (the usual case) frees no block (an
  // emptied file's journal write cost a one-off command a few milliseconds).
  if (::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      info.st_size > static_cast<off_t>(text.size()))
    (void)!::ftruncate(fd.get(), static_cast<off_t>(text.size()));
  // The folder's identity, not the file's: the socket name and bridge.json name the folder.
  auto identity = folder_identity(folder);
  if (!identity)
    throw std::system_error(errno, std::generic_category(), "cannot look at " + folder.string());
  return FolderLock(std::move(fd), *identity);
}

std::optional<FolderHolder> FolderLock::holder(const std::filesystem::path& folder) {
  util::UniqueFd fd(::open((folder / kFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buffer[64];
  ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The first line: a name written over a longer one is whole before the file is cut.
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;  // being written
  text = text.substr(0, end);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  FolderHolder holder;
  std::optional<std::int64_t> pid = util::parse_decimal_int64(text.substr(0, space));
  if (!pid) return std::nullopt;
  holder.pid = *pid;
  std::string_view word = text.substr(space + 1);
  if (word == kBackEndWord)
    holder.kind = FolderHolderKind::BackEnd;
  else if (word == kCommandLineWord)
    holder.kind = FolderHolderKind::CommandLine;
  else
    return std::nullopt;
  return holder;
}

bool FolderLock::guards(const std::filesystem::path& folder) const {
  auto identity = folder_identity(folder);
  return fd_.valid() && identity && *identity == identity_;
}

std::string SingleInstance::socket_name(const std::string& identifier,
                                        const FolderIdentity& folder) {
  char hex[40];
  std::snprintf(hex, sizeof hex, "%llx-%llx", static_cast<unsigned long long>(folder.device),
                static_cast<unsigned long long>(folder.inode));
  return identifier + "-sim-" + std::to_string(::getuid()) + "-" + hex;
}

SingleInstance::HandOverResult SingleInstance::forward_to_running(
    const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
  using Outcome = HandOverResult::Outcome;
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, length);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
  // The listener's credentials, as it was when it listened: another user's gets nothing.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {};
  if (credentials.uid != ::getuid())
    return {Outcome::kOtherUsersListener, static_cast<std::uint32_t>(credentials.uid)};
  bool ok = send_all(fd.get(), json::dump(json::encode(HandOver{args, cwd})));
  ::shutdown(fd.get(), SHUT_WR);
  // The running instance answers "ok" once it has taken the arguments.
  std::string answer = ok ? read_all(fd.get(), 16) : "";
  return {answer == "ok" ? Outcome::kTaken : Outcome::kNotTaken, 0};
}

SingleInstance::SingleInstance(const std::string& name, Callback callback)
    : callback_(std::move(callback)) {
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, length);
  Listening listening =
      listen_local(reinterpret_cast<sockaddr*>(&address), length, {.backlog = 16});
  if (!listening.ok()) {
    const bool no_socket =
        listening.failed_call && std::strcmp(listening.failed_call, "socket") == 0;
    throw std::system_error(listening.error, std::generic_category(),
                            no_socket ? "socket" : "listen");
  }
  ConnectionLimits limits;
  // The whole hand-over: a later start sends a few hundred bytes at once and ends its sending.
  limits.first_message = kHandOverTime;
  limits.max_first_message_bytes = kMaxHandOver;
  // Every local peer has the same (empty) address; a few at once is all a user's starts need,
  // and the descriptors of the process stay for its other servers.
  limits.max_waiting = 64;
  limits.max_waiting_per_peer = 64;
  server_ = std::make_unique<RawServer>(
      // The hand-over is complete once its sender ends its sending (the end judge).
      [](std::string_view) { return FirstMessage::Incomplete; },
      [this](RawConnection c) { take(std::move(c)); },
      // On the loop's thread: a hand-over is a parse and the callback, which hands the work on
      // (the program posts it to its event loop).
      run_in_place,
      limits);
  server_->set_end_judge([](std::string_view) { return FirstMessage::Complete; });
  server_->adopt(std::move(listening.fd));
  server_->start();
}

SingleInstance::~SingleInstance() {
  if (server_) server_->stop();
}

void SingleInstance::take(RawConnection c) {
  // Only processes of the same user may hand over a command line.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid())
    return;
  try {
    auto message = json::decode<HandOver>(json::parse(c.bytes));
    callback_(std::move(message.args), std::move(message.cwd));
    send_all(c.fd.get(), "ok");
  } catch (...) {
    // A malformed hand-over is dropped; the second start then reports failure.
  }
}

}  // namespace halcyra::platform
