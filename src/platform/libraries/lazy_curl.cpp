// libcurl, loaded the first time a request needs it rather than at every start: libcurl brings
// some thirty shared libraries (TLS, Kerberos, LDAP, IDN, SSH...) whose loading and relocation
// were most of the time a one-shot `ferrowind invoke` took. These definitions stand in for the
// few libcurl functions the HTTP client calls and forward to the library once it is loaded.
// When it cannot be loaded, the calls fail as libcurl itself reports failures.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& curl() {
  static const halcyra::platform::LazyLibrary library("libcurl.so.4");
  return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_global_init);
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_easy_init);
  return f ? f() : nullptr;
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_easy_setopt);
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    result = f(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_OFF_T)  // data and function pointers alike
    result = f(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_BLOB)
    result = f(handle, option, va_arg(args, curl_off_t));
  else
    result = f(handle, option, va_arg(args, void*));
  va_end(args);
  return result;
}

// A transfer runs on a multi handle of its own, waiting on its sockets and libcurl's due time.
CURLM* curl_multi_init(void) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_init);
  return f ? f() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_add_handle);
  return f ? f(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_remove_handle);
  return f ? f(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_perform);
  return f ? f(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_timeout);
  return f ? f(multi, milliseconds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int milliseconds,
                          int* ready) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_poll);
  return f ? f(multi, extra, count, milliseconds, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_wakeup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_info_read);
  return f ? f(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_cleanup);
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_multi_strerror);
  return f ? f(code) : "libcurl could not be loaded";
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_easy_getinfo);
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode result = f(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

void curl_easy_cleanup(CURL* handle) {
  if (auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_easy_cleanup)) f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_easy_strerror);
  return f ? f(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_slist_append);
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto f = HALCYRA_LAZY_FUNCTION(curl(), curl_slist_free_all)) f(list);
}

}  // extern "C"
