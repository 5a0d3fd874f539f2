#include "features/ssh_client/session.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/log.hpp"
#include "features/ssh_client/openssh.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::ssh_client {

namespace {

constexpr const char* kAesGcmFirst =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

bool processor_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

constexpr long kDirectLimitSeconds = 30;
constexpr long kProxyLimitSeconds = 90;
constexpr int kMaxInfoRequests = 8;

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;

std::string client_error(ssh_session session) {
  return ssh_get_error(session);
}

void set_option(ssh_session session, ssh_options_e option, const void* value) {
  if (ssh_options_set(session, option, value) != SSH_OK) throw util::Error(client_error(session));
}

// The server's host key as a fingerprint, or none when the client cannot give it.
std::optional<std::string> server_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return std::nullopt;
  KeyHandle key(raw);
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0)
    return std::nullopt;
  std::string digest(reinterpret_cast<const char*>(hash), length);
  ssh_clean_pubkey_hash(&hash);
  return fingerprint_of_digest(digest);
}

void authenticate_with_key(ssh_session session, const SshConnectTarget& target) {
  if (!target.key_path || target.key_path->empty()) throw util::Error("未设置私钥路径");
  const char* passphrase = (target.key_passphrase && !target.key_passphrase->empty())
                               ? target.key_passphrase->c_str()
                               : nullptr;
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(target.key_path->c_str(), passphrase, nullptr, nullptr, &raw) !=
      SSH_OK)
    throw util::Error("读取私钥失败: " + std::string(ssh_get_error(session)[0]
                                                         ? ssh_get_error(session)
                                                         : "无法读取或解密私钥文件"));
  KeyHandle key(raw);
  // libssh picks rsa-sha2-512 or rsa-sha2-256 for an RSA key from the server's
  // "server-sig-algs" announcement.
  int rc = ssh_userauth_publickey(session, nullptr, key.get());
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) throw util::Error("公钥认证失败: " + client_error(session));
  throw util::Error("私钥被服务器拒绝");
}

void authenticate_with_password(ssh_session session, const SshConnectTarget& target) {
  if (!target.password || target.password->empty()) throw util::Error("未保存密码");
  const std::string& password = *target.password;
  int rc = ssh_userauth_password(session, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) throw util::Error("密码认证失败: " + client_error(session));

  rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int answered = 0;; ++answered) {
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) throw util::Error("密码认证失败: " + client_error(session));
    if (rc != SSH_AUTH_INFO || answered == kMaxInfoRequests) throw util::Error("用户名或密码错误");
    int count = ssh_userauth_kbdint_getnprompts(session);
    std::vector<std::string> prompts;
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
      prompts.emplace_back(prompt ? prompt : "");
    }
    auto answers = keyboard_interactive_answers(prompts, password);
    for (int i = 0; i < count; ++i)
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i),
                                        answers[static_cast<std::size_t>(i)].c_str()) < 0)
        throw util::Error("密码认证失败: " + client_error(session));
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
}

}  // namespace

SshSession::SshSession() : session_(ssh_new()) {
  if (!session_) throw util::Error("SSH 会话创建失败");
}

SshSession::~SshSession() {
  // Out of the stops before the socket closes: its number may be reused at once.
  if (stops_) stops_->release(*this);
  ssh_free(session_);
  if (owned_ >= 0) {
    // Closed unless the client closed it after all (its number then names another file).
    struct stat now {};
    if (::fstat(owned_, &now) == 0 && now.st_dev == owned_device_ && now.st_ino == owned_inode_)
      ::close(owned_);
  }
  proxy_.reset();
}

void SshSession::own_socket(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return;
  owned_ = fd;
  owned_device_ = info.st_dev;
  owned_inode_ = info.st_ino;
}

void SshSession::set_proxy(std::unique_ptr<ProxyCommandStream> proxy) {
  proxy_ = std::move(proxy);
}

void SshSession::disconnect(const char* message) {
  ssh_session_set_disconnect_message(session_, message);
  // What the server sent during channel work (window adjustments, a channel's close) is read
  // first: libssh sends the disconnect only from a session whose input is settled, and would
  // otherwise close the socket with the packet unsent.
  read_pending();
  ssh_disconnect(session_);
}

bool SshSession::read_pending() {
  if (!ssh_is_connected(session_)) return false;
  bool moved = false;
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, session_) == SSH_OK) {
      moved = ssh_event_dopoll(event, 0) == SSH_OK;
      ssh_event_remove_session(event, session_);
    }
    ssh_event_free(event);
  }
  return moved;
}

void SshSession::stop_with(std::shared_ptr<SessionStops> stops) {
  if (stops_ || !stops) return;
  socket_ = ssh_get_fd(session_);
  stops_ = std::move(stops);
  stops_->hold(*this);
}

void SshSession::stop_socket(int fd) {
  if (!stops_) return;
  std::lock_guard<std::mutex> lock(stops_->mutex_);
  socket_ = fd;
  if (stops_->stopped_) {
    stopped_ = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

void SshSession::shut() {
  if (!stops_) return;
  std::lock_guard<std::mutex> lock(stops_->mutex_);
  stopped_ = true;
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void SessionStops::hold(SshSession& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) {
    held_.insert(&session);
    return;
  }
  session.stopped_ = true;
  if (session.socket_ >= 0) ::shutdown(session.socket_, SHUT_RDWR);
}

void SessionStops::release(SshSession& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(&session);
}

SessionStops::Cleanup::Cleanup(SessionStops& stops) : stops_(stops) {
  std::lock_guard<std::mutex> lock(stops_.mutex_);
  ++stops_.cleanups_;
}

SessionStops::Cleanup::~Cleanup() {
  std::lock_guard<std::mutex> lock(stops_.mutex_);
  if (--stops_.cleanups_ == 0) stops_.cleanups_changed_.notify_all();
}

bool SessionStops::ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_;
}

void SessionStops::stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    // The work that cleans up on its open session has its moment first.
    cleanups_changed_.wait_for(lock, kCleanupBound, [&] { return cleanups_ == 0; });
    stopped_ = true;
    // The socket stays open (its owner closes it); shut, every blocked read or write on it
    // returns, and every later one fails at once.
    for (SshSession* session : held_) {
      session->stopped_ = true;
      if (session->socket_ >= 0) ::shutdown(session->socket_, SHUT_RDWR);
    }
    held_.clear();
  }
}

bool SessionStops::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

bool HostKeyCheck::accept(const std::string& fingerprint) {
  observed_fingerprint = fingerprint;
  if (!stored_fingerprint || stored_fingerprint->empty()) return true;
  if (*stored_fingerprint == fingerprint) return true;
  if (trust_changed) return true;
  key_changed = true;
  return false;
}

std::string ssh_connect_failure_text(bool key_changed, const std::string& observed_fingerprint,
                                     const std::string& detail, const std::string& message) {
  if (key_changed) return "HOST_KEY_CHANGED:" + observed_fingerprint;
  if (!detail.empty()) return message + "\n" + detail;
  return message;
}

std::string fingerprint_of_digest(std::string_view digest) {
  std::string encoded = util::base64_encode(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::vector<std::string> keyboard_interactive_answers(const std::vector<std::string>& prompts,
                                                      const std::string& password) {
  std::vector<std::string> answers;
  for (const std::string& prompt : prompts) {
    std::string lower = util::to_ascii_lower(prompt);
    bool asks_password =
        lower.find("password") != std::string::npos || prompt.find("密码") != std::string::npos;
    answers.push_back(asks_password ? password : std::string());
  }
  return answers;
}

namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds left before the deadline, at least 0.
int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

struct AddressesFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The direct road's TCP connection, made here rather than by the SSH client so that the
// session's stops hold its socket from its first moment: each address the name resolves to in
// turn (as the client would), under the deadline, with no-delay. Answers the connected socket,
// blocking again; none when the deadline passed. Throws util::Error with the cause of the last
// failure ("Failed to resolve hostname ..." as the client says it, else the system's text).
std::optional<int> connect_tcp(SshSession& session, const std::string& host, std::uint16_t port,
                               Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw util::Error("Failed to resolve hostname " + host + " (" + ::gai_strerror(rc) + ")");
  std::unique_ptr<addrinfo, AddressesFree> addresses(found);
  int last_error = ECONNREFUSED;
  for (addrinfo* at = addresses.get(); at != nullptr; at = at->ai_next) {
    util::UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               at->ai_protocol));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    session.stop_socket(fd.get());
    if (session.stopped()) throw util::Error(kConnectStoppedText);
    int error = 0;
    if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd wait{fd.get(), POLLOUT, 0};
        int ready = 0;
        do {
          ready = ::poll(&wait, 1, milliseconds_left(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          session.stop_socket(-1);
          return std::nullopt;
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (session.stopped()) throw util::Error(kConnectStoppedText);
    if (error != 0) {
      session.stop_socket(-1);
      last_error = error;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
  }
  throw util::Error(util::os_error_text(last_error));
}

}  // namespace

SshConnection ssh_connect(const SshConnectTarget& target, bool trust_changed,
                          const std::shared_ptr<SessionStops>& stops,
                          std::stop_token caller_gone) {
  HostKeyCheck check{target.fingerprint, trust_changed, {}, false};
  OpenSshHostConfig config = ssh_config_proxy_command(target.host);
  const std::string host = config.host_name.value_or(target.host);
  const std::uint16_t port = config.port.value_or(target.port);
  const bool via_proxy = proxy_command_applies(config.proxy_command);

  auto session = std::make_unique<SshSession>();
  session->stop_with(stops);
  // The caller's leaving shuts the connect's socket at any step, as the back end's end does.
  std::optional<std::stop_callback<std::function<void()>>> on_gone;
  if (caller_gone.stop_possible())
    on_gone.emplace(caller_gone, std::function<void()>([at = session.get()] { at->shut(); }));
  const auto given_up = [&] {
    return util::Error(caller_gone.stop_requested() ? kCallerGoneText : kConnectStoppedText);
  };
  session->set_server(SshServer{host, port, target.username});
  ssh_session s = session->handle();
  bool process_config = false;
  int yes = 1;
  unsigned int port_value = port;
  long limit = via_proxy ? kProxyLimitSeconds : kDirectLimitSeconds;
  std::uint64_t rekey_data = 1ULL << 30;
  std::uint32_t rekey_time = 3600;
  // The configuration is read above, not by libssh.
  set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
    // The library refuses names outside host-name syntax, mostly without a word of its own.
    std::string detail = client_error(s);
    throw util::Error("主机名无效: \"" + host + "\"" + (detail.empty() ? "" : " (" + detail + ")"));
  }
  set_option(s, SSH_OPTIONS_PORT, &port_value);
  set_option(s, SSH_OPTIONS_USER, target.username.c_str());
  set_option(s, SSH_OPTIONS_TIMEOUT, &limit);
  set_option(s, SSH_OPTIONS_NODELAY, &yes);
  set_option(s, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  set_option(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  if (processor_has_aes()) {
    // The processor's AES instructions make AES-GCM the fastest cipher for transfers; the
    // others stay offered after it for servers without it.
    set_option(s, SSH_OPTIONS_CIPHERS_C_S, kAesGcmFirst);
    set_option(s, SSH_OPTIONS_CIPHERS_S_C, kAesGcmFirst);
  }

  std::shared_ptr<ProxyStderrTail> tail;
  if (via_proxy) {
    std::string expanded =
        ssh_proxy_command_expand(*config.proxy_command, host, port, target.username);
    app::log::info("ssh 通过 ProxyCommand 连接 " + host + ": " + expanded);
    auto stream = ProxyCommandStream::start(expanded);
    tail = stream->tail();
    // The client gets a copy of its own, which the session closes when it ends.
    socket_t fd = ::fcntl(stream->fd(), F_DUPFD_CLOEXEC, 0);
    session->own_socket(fd);
    session->set_proxy(std::move(stream));
    session->stop_socket(fd);
    set_option(s, SSH_OPTIONS_FD, &fd);
  }

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(limit);
  if (!via_proxy) {
    std::optional<int> connected;
    try {
      connected = connect_tcp(*session, host, port, deadline);
    } catch (const util::Error& e) {
      if (session->stopped()) throw given_up();
      throw util::Error(ssh_connect_failure_text(false, "", "",
                                                 "连接 " + host + ":" + std::to_string(port) +
                                                     " 失败: " + e.what()));
    }
    if (!connected) throw util::Error("连接 " + host + ":" + std::to_string(port) + " 超时");
    util::UniqueFd socket(*connected);
    // The client gets what is left of the time, and the descriptor, which the session closes
    // when it ends.
    long left_us = std::max<long>(1000, static_cast<long>(milliseconds_left(deadline)) * 1000);
    long seconds = left_us / 1000000;
    long micros = left_us % 1000000;
    set_option(s, SSH_OPTIONS_TIMEOUT, &seconds);
    set_option(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    socket_t fd = socket.release();
    session->own_socket(fd);
    set_option(s, SSH_OPTIONS_FD, &fd);
  }

  int rc = ssh_connect(s);
  std::string cause;
  if (session->stopped()) throw given_up();
  if (rc != SSH_OK) {
    cause = client_error(s);
  } else if (auto fingerprint = server_fingerprint(s)) {
    if (!check.accept(*fingerprint)) rc = SSH_ERROR;
  } else {
    rc = SSH_ERROR;
    cause = "服务器主机密钥无法读取";
  }
  if (rc != SSH_OK) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    bool timed_out = !check.key_changed &&
                     elapsed >= std::chrono::seconds(limit) - std::chrono::milliseconds(500);
    if (via_proxy) {
      if (timed_out) throw util::Error("通过 ProxyCommand 连接 " + host + " 超时");
      throw util::Error(ssh_connect_failure_text(
          check.key_changed, check.observed_fingerprint, tail ? tail->text() : std::string(),
          "通过 ~/.ssh/config 的 ProxyCommand 连接 " + host + " 失败: " + cause));
    }
    std::string where = host + ":" + std::to_string(port);
    if (timed_out) throw util::Error("连接 " + where + " 超时");
    throw util::Error(ssh_connect_failure_text(check.key_changed, check.observed_fingerprint, "",
                                               "连接 " + where + " 失败: " + cause));
  }

  try {
    if (target.auth_kind == "key")
      authenticate_with_key(s, target);
    else
      authenticate_with_password(s, target);
  } catch (const util::Error&) {
    if (session->stopped()) throw given_up();
    throw;
  }
  // A leaving that came as the login ended left the session shut.
  on_gone.reset();
  if (session->stopped()) throw given_up();
  return SshConnection{check.observed_fingerprint, std::move(session)};
}

}  // namespace halcyra::ssh_client
