// libmariadb, loaded the first time a MySQL connection is opened rather than at every start:
// with the TLS and authentication libraries behind it, its loading and relocation were a
// sizeable share of a one-shot `ferrowind invoke`. These definitions stand in for the client
// functions the database client calls and forward to the library once it is loaded. When it
// cannot be loaded, mysql_init answers null (the caller's "initialisation failed") and the
// rest answer as on a failed connection.
#include <mysql.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& mariadb() {
  static const halcyra::platform::LazyLibrary library("libmariadb.so.3");
  return library;
}

}  // namespace

#define HALCYRA_MARIADB(name) HALCYRA_LAZY_FUNCTION(mariadb(), name)

extern "C" {

// mysql_library_init is this function under a macro name.
int STDCALL mysql_server_init(int argc, char** argv, char** groups) {
  auto f = HALCYRA_MARIADB(mysql_server_init);
  return f ? f(argc, argv, groups) : 1;
}

MYSQL* STDCALL mysql_init(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_init);
  return f ? f(mysql) : nullptr;
}

int STDCALL mysql_options(MYSQL* mysql, enum mysql_option option, const void* arg) {
  auto f = HALCYRA_MARIADB(mysql_options);
  return f ? f(mysql, option, arg) : 1;
}

int STDCALL mysql_ssl_set(MYSQL* mysql, const char* key, const char* cert, const char* ca,
                          const char* capath, const char* cipher) {
  auto f = HALCYRA_MARIADB(mysql_ssl_set);
  return f ? f(mysql, key, cert, ca, capath, cipher) : 1;
}

MYSQL* STDCALL mysql_real_connect(MYSQL* mysql, const char* host, const char* user,
                                  const char* passwd, const char* db, unsigned int port,
                                  const char* unix_socket, unsigned long clientflag) {
  auto f = HALCYRA_MARIADB(mysql_real_connect);
  return f ? f(mysql, host, user, passwd, db, port, unix_socket, clientflag) : nullptr;
}

int STDCALL mysql_real_connect_start(MYSQL** ret, MYSQL* mysql, const char* host,
                                     const char* user, const char* passwd, const char* db,
                                     unsigned int port, const char* unix_socket,
                                     unsigned long clientflag) {
  auto f = HALCYRA_MARIADB(mysql_real_connect_start);
  if (f) return f(ret, mysql, host, user, passwd, db, port, unix_socket, clientflag);
  *ret = nullptr;
  return 0;
}

int STDCALL mysql_real_connect_cont(MYSQL** ret, MYSQL* mysql, int status) {
  auto f = HALCYRA_MARIADB(mysql_real_connect_cont);
  if (f) return f(ret, mysql, status);
  *ret = nullptr;
  return 0;
}

unsigned int STDCALL mysql_get_timeout_value_ms(const MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_get_timeout_value_ms);
  return f ? f(mysql) : 0;
}

void STDCALL mysql_close(MYSQL* sock) {
  if (auto f = HALCYRA_MARIADB(mysql_close)) f(sock);
}

unsigned int STDCALL mysql_errno(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_errno);
  return f ? f(mysql) : 2000;  // CR_UNKNOWN_ERROR
}

const char* STDCALL mysql_error(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_error);
  return f ? f(mysql) : "libmariadb could not be loaded";
}

const char* STDCALL mysql_get_ssl_cipher(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_get_ssl_cipher);
  return f ? f(mysql) : nullptr;
}

my_socket STDCALL mysql_get_socket(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_get_socket);
  return f ? f(mysql) : -1;
}

unsigned long STDCALL mysql_thread_id(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_thread_id);
  return f ? f(mysql) : 0;
}

int STDCALL mysql_real_query_start(int* ret, MYSQL* mysql, const char* q, unsigned long length) {
  auto f = HALCYRA_MARIADB(mysql_real_query_start);
  if (f) return f(ret, mysql, q, length);
  *ret = 1;
  return 0;
}

int STDCALL mysql_real_query_cont(int* ret, MYSQL* mysql, int status) {
  auto f = HALCYRA_MARIADB(mysql_real_query_cont);
  if (f) return f(ret, mysql, status);
  *ret = 1;
  return 0;
}

int STDCALL mysql_real_query(MYSQL* mysql, const char* q, unsigned long length) {
  auto f = HALCYRA_MARIADB(mysql_real_query);
  return f ? f(mysql, q, length) : 1;
}

int STDCALL mysql_send_query(MYSQL* mysql, const char* q, unsigned long length) {
  auto f = HALCYRA_MARIADB(mysql_send_query);
  return f ? f(mysql, q, length) : 1;
}

my_bool STDCALL mysql_read_query_result(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_read_query_result);
  return f ? f(mysql) : 1;
}

MYSQL_RES* STDCALL mysql_store_result(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_store_result);
  return f ? f(mysql) : nullptr;
}

MYSQL_RES* STDCALL mysql_use_result(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_use_result);
  return f ? f(mysql) : nullptr;
}

void STDCALL mysql_free_result(MYSQL_RES* result) {
  if (auto f = HALCYRA_MARIADB(mysql_free_result)) f(result);
}

unsigned int STDCALL mysql_field_count(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_field_count);
  return f ? f(mysql) : 0;
}

unsigned int STDCALL mysql_num_fields(MYSQL_RES* res) {
  auto f = HALCYRA_MARIADB(mysql_num_fields);
  return f ? f(res) : 0;
}

MYSQL_FIELD* STDCALL mysql_fetch_fields(MYSQL_RES* res) {
  auto f = HALCYRA_MARIADB(mysql_fetch_fields);
  return f ? f(res) : nullptr;
}

MYSQL_ROW STDCALL mysql_fetch_row(MYSQL_RES* result) {
  auto f = HALCYRA_MARIADB(mysql_fetch_row);
  return f ? f(result) : nullptr;
}

unsigned long* STDCALL mysql_fetch_lengths(MYSQL_RES* result) {
  auto f = HALCYRA_MARIADB(mysql_fetch_lengths);
  return f ? f(result) : nullptr;
}

my_ulonglong STDCALL mysql_affected_rows(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_affected_rows);
  return f ? f(mysql) : 0;
}

my_ulonglong STDCALL mysql_insert_id(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_insert_id);
  return f ? f(mysql) : 0;
}

my_bool STDCALL mysql_more_results(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_more_results);
  return f ? f(mysql) : 0;
}

int STDCALL mysql_next_result(MYSQL* mysql) {
  auto f = HALCYRA_MARIADB(mysql_next_result);
  return f ? f(mysql) : -1;
}

}  // extern "C"
