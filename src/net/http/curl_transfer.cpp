#include "net/http/curl_transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/serve/client_sockets.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::net::http {
namespace {

// libcurl's start-up belongs to the process, not to an app: once, whichever app asks first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Capture {
  TransferResult* result;
  const std::atomic<bool>* abort;
  const std::function<bool(std::string_view)>* sink;
  const std::function<void(unsigned)>* head_sink;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  TransferResult& r = *capture->result;
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one comes before the final one).
    r.headers.clear();
    r.head_received = false;
    auto space = line.find(' ');
    r.status = space == std::string_view::npos
                   ? 0
                   : static_cast<unsigned>(
                         util::parse_decimal_uint64(line.substr(space + 1, 3), 999).value_or(0));
  } else if (line.empty()) {
    if (r.status >= 200 || r.status == 101) {
      r.head_received = true;
      if (*capture->head_sink) (*capture->head_sink)(r.status);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(util::to_ascii_lower(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  if (*capture->sink)
    return (*capture->sink)(std::string_view(data, size * count)) ? size * count : 0;
  capture->result->body.append(data, size * count);
  return size * count;
}

// Every socket of a transfer is made and closed here, and held for the back end's end
// (platform/serve/client_sockets.hpp), which shuts each one still open and refuses later ones.
constexpr char kTransferSockets = 0;  // the owner the sockets are held for

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (!platform::hold_client_socket(fd, &kTransferSockets)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void*, curl_socket_t fd) {
  platform::release_client_socket(fd, &kTransferSockets);
  return ::close(fd);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* capture = static_cast<Capture*>(user);
  if (platform::client_sockets_ended()) return 1;  // a name still being looked up at the end
  return capture->abort && capture->abort->load() ? 1 : 0;
}

}  // namespace

CurlHandle::CurlHandle() {
  global_init();
  handle_ = curl_easy_init();
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  // The trust store: SSL_CERT_FILE, when set, replaces the system's bundle.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(handle_, CURLOPT_CAINFO, bundle);
}

CurlHandle::~CurlHandle() {
  if (headers_) curl_slist_free_all(headers_);
  curl_easy_cleanup(handle_);
}

void CurlHandle::set_url(const std::string& url) {
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
}

void CurlHandle::set_timeout_ms(std::uint32_t ms) {
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, long(ms));
}

void CurlHandle::set_connect_timeout_ms(std::uint32_t ms) {
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, long(ms));
}

void CurlHandle::follow_redirects(std::optional<long> max_hops) {
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  if (max_hops) curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, *max_hops);
}

void CurlHandle::set_user_agent(const std::string& agent) {
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, agent.c_str());
}

void CurlHandle::set_method(const std::string& method) {
  if (method == "HEAD")
    curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void CurlHandle::bypass_proxy() { curl_easy_setopt(handle_, CURLOPT_PROXY, ""); }

void CurlHandle::accept_any_certificate() {
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 0L);
}

void CurlHandle::set_receive_buffer_bytes(long bytes) {
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, bytes);
}

void CurlHandle::add_header(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
}

void CurlHandle::add_header(const std::string& name, const std::string& value) {
  add_header(value.empty() ? name + ";" : name + ": " + value);
}

void CurlHandle::set_body(std::string_view body) {
  // The size first, so that the copy takes every byte, NULs included.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, body.data() ? body.data() : "");
}

TransferResult CurlHandle::perform(const std::atomic<bool>* abort) {
  TransferResult result;
  Capture capture{&result, abort, &body_sink_, &head_sink_};
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &capture);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &capture);
  error_buffer_[0] = '\0';
  result.code = curl_easy_perform(handle_);
  if (result.code != CURLE_OK)
    result.error = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(result.code);
  return result;
}

}  // namespace halcyra::net::http
