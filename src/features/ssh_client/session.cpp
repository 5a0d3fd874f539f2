#include "features/ssh_client/session.hpp"

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "app/log.hpp"
#include "features/ssh_client/openssh.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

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
  proxy_.reset();
}

void SshSession::set_proxy(std::unique_ptr<ProxyCommandStream> proxy) {
  proxy_ = std::move(proxy);
}

void SshSession::disconnect(const char* message) {
  ssh_session_set_disconnect_message(session_, message);
  // What the server sent during channel work (window adjustments, a channel's close) is read
  // first: libssh sends the disconnect only from a session whose input is settled, and would
  // otherwise close the socket with the packet unsent.
  if (ssh_is_connected(session_)) {
    if (ssh_event event = ssh_event_new()) {
      if (ssh_event_add_session(event, session_) == SSH_OK) {
        ssh_event_dopoll(event, 0);
        ssh_event_remove_session(event, session_);
      }
      ssh_event_free(event);
    }
  }
  ssh_disconnect(session_);
}

void SshSession::stop_with(std::shared_ptr<SessionStops> stops) {
  if (stops_ || !stops) return;
  socket_ = ssh_get_fd(session_);
  stops_ = std::move(stops);
  stops_->hold(*this);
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

void SessionStops::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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

SshConnection ssh_connect(const SshConnectTarget& target, bool trust_changed) {
  HostKeyCheck check{target.fingerprint, trust_changed, {}, false};
  OpenSshHostConfig config = ssh_config_proxy_command(target.host);
  const std::string host = config.host_name.value_or(target.host);
  const std::uint16_t port = config.port.value_or(target.port);
  const bool via_proxy = proxy_command_applies(config.proxy_command);

  auto session = std::make_unique<SshSession>();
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
    // libssh closes the descriptor it is given when the session ends; it gets its own copy.
    socket_t fd = ::dup(stream->fd());
    session->set_proxy(std::move(stream));
    set_option(s, SSH_OPTIONS_FD, &fd);
  }

  auto started = std::chrono::steady_clock::now();
  int rc = ssh_connect(s);
  std::string cause;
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

  if (target.auth_kind == "key")
    authenticate_with_key(s, target);
  else
    authenticate_with_password(s, target);
  return SshConnection{check.observed_fingerprint, std::move(session)};
}

}  // namespace halcyra::ssh_client
