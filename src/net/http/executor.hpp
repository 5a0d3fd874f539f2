// The HTTP request executor: one request with any method, headers and body, redirects
// followed hop by hop by ourselves so every hop is reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "json/record.hpp"
#include "net/http/response_record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::net::http {

struct HttpRequestOptions {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint32_t> timeout;
  std::optional<std::string> responseType;
  std::optional<bool> followRedirects;
  std::optional<std::uint32_t> maxRedirects;
  std::optional<std::string> bodyFilePath;
};

inline constexpr const char* kUserAgent = "Quentaro-Electron/1.0";

// Where the account service lives (HALCYRA_ACCOUNT_URL, else the product's address): requests
// to its origin carry the signed-in user's authorization.
std::string account_service_base_url();

// Answers the authorization header value of the signed-in user, or none.
using AuthorizationProvider = std::function<std::optional<std::string>()>;

// The app's seam to the access-token store, which is not part of this module. Unset, nobody
// is signed in.
class AccountAuthorization {
 public:
  static AccountAuthorization& of(app::App& app);

  void set_provider(AuthorizationProvider provider);
  // The provider's answer, or none when no provider is set.
  std::optional<std::string> current();

 private:
  std::mutex mutex_;
  AuthorizationProvider provider_;
};

// Performs the request; every failure becomes a record (the front end reads its code).
// account_authorization, when set, is asked for the header of requests to the account
// service's origin that carry none. stop, when raised, ends the transfer at once. The time
// limit (`timeout`) bounds the whole request, every redirect's hop within what is left of it.
// A body from `bodyFilePath` is read as it is sent, opened again by each hop that keeps it.
HttpResponseRecord execute_http_request(const std::string& request_id,
                                        const HttpRequestOptions& options,
                                        const AuthorizationProvider& account_authorization = {},
                                        std::stop_token stop = {});

// The record a cancelled request resolves with.
HttpResponseRecord aborted_record(const std::string& request_id);

}  // namespace halcyra::net::http

HALCYRA_RECORD(halcyra::net::http::HttpRequestOptions, "HttpRequestOptions", field("url", &T::url),
               field("method", &T::method), field("headers", &T::headers), field("body", &T::body),
               field("timeout", &T::timeout), field("responseType", &T::responseType),
               field("followRedirects", &T::followRedirects),
               field("maxRedirects", &T::maxRedirects), field("bodyFilePath", &T::bodyFilePath));
