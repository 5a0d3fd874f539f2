// One HTTP exchange through libcurl: the pieces every client shares (start-up of the library,
// header capture, the time limits, trust store, redirects, proxy and abort checks). Every
// exchange's sockets are made and closed by the client itself and held for the back end's end
// (platform::end_client_sockets), so no request holds the end: one waiting on its peer fails at
// once, a later one before it connects, and a name still being looked up is given up at once,
// its lookup's thread left to end by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace halcyra::net::http {

class StreamedBody;

struct TransferResult {
  CURLcode code = CURLE_OK;
  std::string error;          // the client's text when code is not CURLE_OK
  bool head_received = false;  // the final response's head arrived before any failure
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
};

// A curl handle set up with our common options; the caller adds URL, method and body.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() { return handle_; }

  void set_url(const std::string& url);
  // Total time limit in milliseconds (0 means "already over", checked by the caller).
  void set_timeout_ms(std::uint32_t ms);
  // A limit on making the connection alone, in milliseconds.
  void set_connect_timeout_ms(std::uint32_t ms);
  // libcurl follows redirects itself, up to max_hops of them when given (its own limit else).
  void follow_redirects(std::optional<long> max_hops = std::nullopt);
  // The User-Agent header through libcurl's own option (a header line added with add_header
  // is the other way, which some clients keep).
  void set_user_agent(const std::string& agent);
  // A method other than a plain GET: HEAD asks for the head alone, any other name is sent
  // as it is written.
  void set_method(const std::string& method);
  // No proxy, whatever the environment names: for loopback and local-network peers.
  void bypass_proxy();
  // Any certificate and host name are taken: for local peers with self-signed certificates.
  void accept_any_certificate();
  // The size of libcurl's receive buffer, and so of the pieces a body sink gets.
  void set_receive_buffer_bytes(long bytes);
  // A whole header line; "Name:" with nothing after it removes a header libcurl would send.
  void add_header(const std::string& line);
  // One header by name and value. An empty value is sent as an empty header ("Name;" to
  // libcurl), never dropped as "Name:" would be.
  void add_header(const std::string& name, const std::string& value);
  // Sends a copy of body as the request's content: a POST unless another method is set.
  void set_body(std::string_view body);
  // Sends the body as it is read (a POST unless another method is set), its size as the
  // Content-Length; it must outlive perform. A body that cannot be read ends the transfer
  // (CURLE_ABORTED_BY_CALLBACK), its failure() saying why.
  void set_streamed_body(StreamedBody& body);
  // Hands the body to sink piece by piece instead of keeping it in the result (large
  // downloads); a sink that answers false stops the transfer with a write error.
  void set_body_sink(std::function<bool(std::string_view)> sink) { body_sink_ = std::move(sink); }
  // Called with the status once the final response's head has arrived, before any of its body:
  // a stream's reader learns that the server took the stream.
  void set_head_sink(std::function<void(unsigned status)> sink) { head_sink_ = std::move(sink); }
  // A body kept in the result (no sink) may hold at most this many bytes, its head's lines
  // counted too: past it the transfer stops with "response body larger than N bytes" (a write
  // error), before more is held.
  void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }
  static constexpr std::size_t kDefaultBodyLimit = std::size_t{256} << 20;

  // Performs the exchange. The transfer waits on its sockets and on libcurl's next due time
  // alone (no clock of its own): a silent peer costs nothing until a byte or a deadline comes.
  // `stop`, when raised, ends it at once (a wake-up of its wait), as does the back end's end;
  // abort, when given, is looked at whenever the transfer wakes (a byte, a deadline, a stop).
  // A sink that throws ends the transfer and its exception comes out of perform.
  TransferResult perform(const std::atomic<bool>* abort = nullptr, std::stop_token stop = {});
  // What a caller that stops its transfers by a flag (perform's abort) calls once it raised
  // one: every transfer waiting with a flag wakes and looks at its own, so a cancel of a
  // download from a silent peer ends it at once, with no clock in the wait.
  static void wake_flagged_transfers();

 private:
  CURLcode run(const std::atomic<bool>* abort, const std::stop_token& stop);

  CURL* handle_;
  CURLM* multi_ = nullptr;  // made by the first perform, kept so connections are reused
  std::size_t body_limit_ = kDefaultBodyLimit;
  curl_slist* headers_ = nullptr;
  std::function<bool(std::string_view)> body_sink_;
  std::function<void(unsigned)> head_sink_;
  char error_buffer_[CURL_ERROR_SIZE]{};
};

}  // namespace halcyra::net::http
