#include "features/remote_desktop/service/secure_channel.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "app/store_files.hpp"
#include "json/json.hpp"
#include "platform/serve/connection_server.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPumpBuffer = 256 * 1024;
constexpr std::size_t kPumpBlock = 16 * 1024;

std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "连接被关闭";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string cert_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return hex(md, len);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Makes the host's P-256 key and a self-signed certificate good for 30 years, as one PEM file
// readable by the owner only.
void create_identity(const fs::path& file) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw util::Error("生成主机密钥失败: " + openssl_text());
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    EVP_PKEY_free(key);
    throw util::Error("生成主机密钥失败: " + openssl_text());
  }
  X509* cert = X509_new();
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 365 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("remote desktop host"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  const bool signed_ok = X509_sign(cert, key, EVP_sha256()) > 0;
  std::string error = signed_ok ? "" : openssl_text();
  if (signed_ok) {
    // Written to memory first, then through the atomic replace (owner-only).
    char* data = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&data, &size);
    const bool written =
        out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        PEM_write_X509(out, cert) == 1;
    if (out) std::fclose(out);
    try {
      if (!written) throw util::Error("");
      util::replace_file_atomically(file, std::string_view(data, size), true);
    } catch (const util::Error&) {
      error = "保存主机证书失败";
    }
    std::free(data);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!error.empty()) throw util::Error(error);
}

fs::path pins_file(app::App& app) {
  return app.paths().data_dir() / "remote-desktop" / "known-hosts.json";
}

json::Json load_pins(app::App& app) {
  std::ifstream in(pins_file(app));
  if (!in) return json::Json::object();
  try {
    json::Json value = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  try {  // kept aside, so the next pin does not write over it
    app::set_aside_damaged_store(pins_file(app));
  } catch (const std::exception&) {
  }
  return json::Json::object();
}

void store_pins(app::App& app, const json::Json& pins) {
  const fs::path file = pins_file(app);
  app::create_private_folder(file.parent_path());
  try {
    util::replace_file_atomically(file, json::dump(pins), true);
  } catch (const util::Error&) {
    throw util::Error("保存主机证书记录失败");
  }
}

// A socket BIO whose writes never raise SIGPIPE: a peer that went away is an ordinary write
// error for the TLS session, not the end of the process.
int write_without_sigpipe(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Reads what the listener took from the socket before the session began, then the socket; a
// read of the handshake is the time it waits for the peer.
int read_after_taken(BIO* bio, char* out, int length) {
  auto* link = static_cast<SecureLink*>(BIO_get_data(bio));
  if (link) {
    if (int n = link->take_already_read(out, length); n > 0) {
      BIO_clear_retry_flags(bio);
      return n;
    }
  }
  int fd = -1;
  BIO_get_fd(bio, &fd);
  platform::PeerTurn::Wait wait(link ? link->handshake_turn() : nullptr, fd);
  return BIO_meth_get_read(BIO_s_socket())(bio, out, length);
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "remote desktop socket");
    BIO_meth_set_write(m, write_without_sigpipe);
    BIO_meth_set_read(m, read_after_taken);
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

void attach_socket(SSL* ssl, int fd, SecureLink* link = nullptr) {
  BIO* bio = BIO_new(socket_method());
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  BIO_set_data(bio, link);
  SSL_set_bio(ssl, bio, bio);
}

}  // namespace

// ---- the link -----------------------------------------------------------------------------

SecureLink::~SecureLink() {
  // What the caller wrote last (a refusal, a "bye") still goes out: the pump drains for a
  // short while after the plain end closes.
  stop_ = true;
  if (stop_wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_wake_, &one, sizeof one);
  }
  if (plain_ >= 0) ::shutdown(plain_, SHUT_WR);
  if (thread_.joinable()) thread_.join();
  if (plain_ >= 0) ::close(plain_);
  if (inner_ >= 0) ::close(inner_);
  if (stop_wake_ >= 0) ::close(stop_wake_);
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
}

// Carries bytes between the pair's inner end and the TLS session, both sides non-blocking,
// with a bounded buffer each way: a side whose buffer is full is not read until it drains.
void SecureLink::pump() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  std::string to_net, to_plain;
  std::size_t retry_length = 0;  // a TLS write that must be repeated with the same length
  bool net_done = false, plain_done = false, failed = false;
  bool ssl_wants_write = false;
  std::string block(kPumpBlock, '\0');
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  while (!failed) {
    if (stop_ && !drain_until)
      drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (drain_until && std::chrono::steady_clock::now() > *drain_until) break;
    bool progress = true;
    while (progress && !failed) {
      progress = false;
      ssl_wants_write = false;
      if (!to_net.empty()) {
        const std::size_t length =
            retry_length ? retry_length : std::min(to_net.size(), kPumpBlock);
        const int n = SSL_write(ssl, to_net.data(), static_cast<int>(length));
        if (n > 0) {
          to_net.erase(0, static_cast<std::size_t>(n));
          retry_length = 0;
          progress = true;
        } else {
          const int e = SSL_get_error(ssl, n);
          retry_length = length;
          if (e == SSL_ERROR_WANT_WRITE) ssl_wants_write = true;
          else if (e != SSL_ERROR_WANT_READ) failed = true;
        }
      }
      if (!net_done && to_plain.size() < kPumpBuffer) {
        const int n = SSL_read(ssl, block.data(), static_cast<int>(block.size()));
        if (n > 0) {
          to_plain.append(block.data(), static_cast<std::size_t>(n));
          progress = true;
        } else {
          const int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_ZERO_RETURN) net_done = true;
          else if (e == SSL_ERROR_WANT_WRITE) ssl_wants_write = true;
          else if (e != SSL_ERROR_WANT_READ) net_done = true;
        }
      }
      if (!to_plain.empty()) {
        const ssize_t n = ::send(inner_, to_plain.data(), to_plain.size(), MSG_NOSIGNAL);
        if (n > 0) {
          to_plain.erase(0, static_cast<std::size_t>(n));
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failed = true;
        }
      }
      if (!plain_done && to_net.size() < kPumpBuffer) {
        const ssize_t n = ::recv(inner_, block.data(), block.size(), 0);
        if (n > 0) {
          to_net.append(block.data(), static_cast<std::size_t>(n));
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          plain_done = true;
        }
      }
    }
    // Either side ended and what it sent has been passed on: the link is over.
    if ((plain_done && to_net.empty()) || (net_done && to_plain.empty())) break;
    // Asleep until a socket can move bytes or the owner lets go; once it has, at most until
    // the end of the drain. No clock of its own: an idle link costs no wake-ups.
    pollfd p[3] = {{net_, 0, 0}, {inner_, 0, 0}, {drain_until ? -1 : stop_wake_, POLLIN, 0}};
    if (!net_done && to_plain.size() < kPumpBuffer) p[0].events |= POLLIN;
    if (ssl_wants_write) p[0].events |= POLLOUT;
    if (!plain_done && to_net.size() < kPumpBuffer) p[1].events |= POLLIN;
    if (!to_plain.empty()) p[1].events |= POLLOUT;
    int wait_ms = -1;
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *drain_until - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    ::poll(p, 3, wait_ms);
    if ((p[0].revents & (POLLERR | POLLNVAL)) || (p[1].revents & POLLNVAL)) failed = true;
  }
  if (!failed) SSL_shutdown(ssl);
  ::shutdown(net_, SHUT_RDWR);
  ::shutdown(inner_, SHUT_RDWR);
}

// ---- the transport ------------------------------------------------------------------------

SecureTransport& SecureTransport::of(app::App& app) {
  return app.state_or_make<SecureTransport>(app);
}

SecureTransport::SecureTransport(app::App& app) : app_(app) {}

SecureTransport::~SecureTransport() {
  if (server_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(server_ctx_));
  if (client_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(client_ctx_));
}

void SecureTransport::ensure_identity() {
  if (server_ctx_) return;
  const fs::path folder = app_.paths().data_dir() / "remote-desktop";
  app::create_private_folder(folder);
  const fs::path file = folder / "host-identity.pem";
  if (!fs::exists(file)) create_identity(file);
  ::chmod(file.c_str(), 0600);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    const std::string text = openssl_text();
    SSL_CTX_free(ctx);
    throw util::Error("读取主机证书失败: " + text);
  }
  fingerprint_ = cert_fingerprint(SSL_CTX_get0_certificate(ctx));
  server_ctx_ = ctx;
}

std::string SecureTransport::fingerprint() {
  std::lock_guard lock(mutex_);
  ensure_identity();
  return fingerprint_;
}

std::unique_ptr<SecureLink> SecureTransport::launch(std::unique_ptr<SecureLink> link, void* ssl_ptr,
                                                    int tcp_fd) {
  SSL* ssl = static_cast<SSL*>(ssl_ptr);
  link->ssl_ = ssl;  // freed with the link from now on
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw util::Error("安全连接失败: 无法建立本地通道");
  link->net_ = tcp_fd;
  link->plain_ = pair[0];
  link->inner_ = pair[1];
  link->stop_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->stop_wake_ < 0) throw util::Error("安全连接失败: 无法建立本地通道");
  set_timeouts(tcp_fd, std::chrono::milliseconds(0));
  set_nonblocking(tcp_fd, true);
  set_nonblocking(pair[1], true);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SecureLink* raw = link.get();
  link->thread_ = std::thread([raw] { raw->pump(); });
  return link;
}

int SecureLink::take_already_read(char* out, int length) {
  const std::size_t n =
      std::min(already_read_.size() - already_at_, static_cast<std::size_t>(length));
  std::memcpy(out, already_read_.data() + already_at_, n);
  already_at_ += n;
  return static_cast<int>(n);
}

std::unique_ptr<SecureLink> SecureTransport::accept(int tcp_fd, std::chrono::milliseconds timeout,
                                                    std::string already_read,
                                                    platform::PeerTurn* turn) {
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard lock(mutex_);
    ensure_identity();
    ctx = static_cast<SSL_CTX*>(server_ctx_);
  }
  std::unique_ptr<SecureLink> link(new SecureLink());
  link->already_read_ = std::move(already_read);
  link->handshake_turn_ = turn;
  SSL* ssl = SSL_new(ctx);
  attach_socket(ssl, tcp_fd, link.get());
  set_timeouts(tcp_fd, timeout);
  const bool accepted = SSL_accept(ssl) == 1;
  link->handshake_turn_ = nullptr;
  if (!accepted) {
    const std::string text = openssl_text();
    SSL_free(ssl);
    throw util::Error("安全连接失败: " + text);
  }
  return launch(std::move(link), ssl, tcp_fd);
}

std::unique_ptr<SecureLink> SecureTransport::connect(int tcp_fd, const std::string& pin_key,
                                                     std::chrono::milliseconds timeout) {
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!client_ctx_) {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      // The certificate is self-signed: it is checked against the remembered fingerprint.
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      client_ctx_ = c;
    }
    ctx = static_cast<SSL_CTX*>(client_ctx_);
  }
  SSL* ssl = SSL_new(ctx);
  attach_socket(ssl, tcp_fd);
  set_timeouts(tcp_fd, timeout);
  if (SSL_connect(ssl) != 1) {
    const std::string text = openssl_text();
    SSL_free(ssl);
    throw util::Error("安全连接失败: " + text);
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  const std::string seen = cert_fingerprint(cert);
  X509_free(cert);
  if (seen.empty()) {
    SSL_free(ssl);
    throw util::Error("安全连接失败: 对方没有出示证书");
  }
  {
    std::lock_guard lock(mutex_);
    json::Json pins = load_pins(app_);
    const json::Json* known = json::find_member(pins, pin_key);
    if (known && known->is_string() && known->get<std::string>() != seen) {
      SSL_free(ssl);
      throw util::Error(kChangedCertificate);
    }
    if (!known) {
      pins[pin_key] = seen;
      store_pins(app_, pins);
    }
  }
  std::unique_ptr<SecureLink> link(new SecureLink());
  link->peer_fingerprint_ = seen;
  return launch(std::move(link), ssl, tcp_fd);
}

void SecureTransport::forget_pin(const std::string& pin_key) {
  std::lock_guard lock(mutex_);
  json::Json pins = load_pins(app_);
  if (!json::find_member(pins, pin_key)) return;
  pins.erase(pin_key);
  store_pins(app_, pins);
}

}  // namespace halcyra::remote_desktop
