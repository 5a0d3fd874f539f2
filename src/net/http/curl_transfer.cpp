#include "net/http/curl_transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "net/http/streamed_body.hpp"
#include "platform/serve/client_sockets.hpp"
#include "util/bounded_growth.hpp"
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
  const std::stop_token* stop;
  std::size_t limit;      // what the kept head and body may hold
  std::size_t held = 0;   // what they hold
  bool over_limit = false;
  // A callback's exception, carried past libcurl's C frames and thrown again by perform.
  std::exception_ptr failure;
};

// Counts n more bytes kept against the limit: false, the transfer to stop, once past it.
bool keep(Capture& capture, std::size_t n) {
  if (n > capture.limit - std::min(capture.limit, capture.held)) {
    capture.over_limit = true;
    return false;
  }
  capture.held += n;
  return true;
}

void on_header_line(Capture* capture, std::string_view line);

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  if (!keep(*capture, size * count)) return 0;
  try {
    on_header_line(capture, std::string_view(data, size * count));
  } catch (...) {
    capture->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

void on_header_line(Capture* capture, std::string_view line) {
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
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  try {
    if (*capture->sink)
      return (*capture->sink)(std::string_view(data, size * count)) ? size * count : 0;
    if (!keep(*capture, size * count)) return 0;
    // Grown within the limit: a body refused at it never held twice the limit while it grew.
    util::reserve_within(capture->result->body, size * count, capture->limit);
    capture->result->body.append(data, size * count);
  } catch (...) {
    capture->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  std::size_t got = 0;
  if (!static_cast<StreamedBody*>(user)->read(buffer, size * count, got))
    return CURL_READFUNC_ABORT;
  return got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<StreamedBody*>(user)->seek(static_cast<std::uint64_t>(offset))
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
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
  if (capture->stop->stop_requested()) return 1;
  return capture->abort && capture->abort->load() ? 1 : 0;
}

// Where a transfer's wait has nothing due: libcurl wakes it through a socket or a wake-up.
constexpr int kNothingDue = std::numeric_limits<int>::max();

// The transfers waiting now with an abort flag, woken when a flag may have been raised.
std::mutex flagged_mutex;
std::vector<CURLM*> flagged;

// Holds a transfer among the flagged ones while it waits.
struct FlaggedWait {
  CURLM* multi = nullptr;
  explicit FlaggedWait(CURLM* waiting, bool has_flag) {
    if (!has_flag) return;
    std::lock_guard<std::mutex> lock(flagged_mutex);
    flagged.push_back(waiting);
    multi = waiting;
  }
  ~FlaggedWait() {
    if (!multi) return;
    std::lock_guard<std::mutex> lock(flagged_mutex);
    flagged.erase(std::find(flagged.begin(), flagged.end(), multi));
  }
  FlaggedWait(const FlaggedWait&) = delete;
  FlaggedWait& operator=(const FlaggedWait&) = delete;
};

}  // namespace

CurlHandle::CurlHandle() {
  global_init();
  handle_ = curl_easy_init();
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // A transfer given up while its name is still being looked up (a stop, its limit, the back
  // end's end) leaves the lookup's thread to finish by itself: otherwise its end waits for the
  // system's resolver, which a server that never answers holds for its whole time-out.
  curl_easy_setopt(handle_, CURLOPT_QUICK_EXIT, 1L);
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
  if (multi_) curl_multi_cleanup(multi_);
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

void CurlHandle::set_streamed_body(StreamedBody& body) {
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(handle_, CURLOPT_READDATA, &body);
  curl_easy_setopt(handle_, CURLOPT_SEEKFUNCTION, on_seek);
  curl_easy_setopt(handle_, CURLOPT_SEEKDATA, &body);
  // No fields of its own: the body comes from the read function, where set_body's copy goes.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
}

TransferResult CurlHandle::perform(const std::atomic<bool>* abort, std::stop_token stop) {
  TransferResult result;
  Capture capture{&result, abort, &body_sink_, &head_sink_, &stop, body_limit_, 0, false, {}};
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &capture);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &capture);
  error_buffer_[0] = '\0';
  result.code = run(abort, stop);
  if (capture.failure) std::rethrow_exception(capture.failure);
  if (capture.over_limit) {
    result.code = CURLE_WRITE_ERROR;
    result.error = "response larger than " + std::to_string(body_limit_) + " bytes";
  } else if (result.code != CURLE_OK) {
    result.error = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(result.code);
  }
  return result;
}

// The transfer on the handle's own multi handle: it sleeps in curl_multi_poll on its sockets
// until libcurl's next due time (curl_multi_timeout), where curl_easy_perform would wake every
// second; a stop and the back end's end wake it (curl_multi_wakeup).
void CurlHandle::wake_flagged_transfers() {
  std::lock_guard<std::mutex> lock(flagged_mutex);
  for (CURLM* multi : flagged) curl_multi_wakeup(multi);
}

CURLcode CurlHandle::run(const std::atomic<bool>* abort, const std::stop_token& stop) {
  if (!multi_) multi_ = curl_multi_init();
  if (!multi_) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi_, handle_) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Remove {
    CURLM* multi;
    CURL* easy;
    ~Remove() { curl_multi_remove_handle(multi, easy); }
  } remove{multi_, handle_};
  CURLM* multi = multi_;
  std::stop_callback on_stop(stop, [multi] { curl_multi_wakeup(multi); });
  std::stop_callback on_end(platform::client_sockets_end_stop(),
                            [multi] { curl_multi_wakeup(multi); });
  FlaggedWait flag_wait(multi, abort != nullptr);
  auto stopped = [&] {
    return stop.stop_requested() || platform::client_sockets_ended() ||
           (abort && abort->load());
  };
  int running = 0;
  CURLMcode code = curl_multi_perform(multi, &running);
  while (code == CURLM_OK && running > 0) {
    if (stopped()) {
      std::snprintf(error_buffer_, sizeof error_buffer_, "%s", "Callback aborted");
      return CURLE_ABORTED_BY_CALLBACK;
    }
    long due = -1;
    curl_multi_timeout(multi, &due);
    const int wait = due < 0 ? kNothingDue : static_cast<int>(std::min<long>(due, kNothingDue));
    code = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &running);
  }
  if (code != CURLM_OK) {
    std::snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(code));
    return CURLE_RECV_ERROR;
  }
  CURLcode done = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle_)
      done = message->data.result;
  return done;
}

}  // namespace halcyra::net::http
