// libpq, loaded the first time a PostgreSQL connection is opened rather than at every start:
// libpq brings Kerberos, LDAP and TLS libraries whose loading and relocation were the largest
// single share of a one-shot `ferrowind invoke`. These definitions stand in for the libpq
// functions the database client calls and forward to the library once it is loaded. When it
// cannot be loaded, PQconnectdbParams answers null (the caller's "initialisation failed").
#include <libpq-fe.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& pq() {
  static const halcyra::platform::LazyLibrary library("libpq.so.5");
  return library;
}

}  // namespace

#define HALCYRA_PQ(name) HALCYRA_LAZY_FUNCTION(pq(), name)

extern "C" {

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
  auto f = HALCYRA_PQ(PQconnectdbParams);
  return f ? f(keywords, values, expand_dbname) : nullptr;
}

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
  auto f = HALCYRA_PQ(PQconnectStartParams);
  return f ? f(keywords, values, expand_dbname) : nullptr;
}

PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
  auto f = HALCYRA_PQ(PQconnectPoll);
  return f ? f(conn) : PGRES_POLLING_FAILED;
}

int PQsocket(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQsocket);
  return f ? f(conn) : -1;
}

void PQfinish(PGconn* conn) {
  if (auto f = HALCYRA_PQ(PQfinish)) f(conn);
}

ConnStatusType PQstatus(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQstatus);
  return f ? f(conn) : CONNECTION_BAD;
}

char* PQerrorMessage(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQerrorMessage);
  static char unloaded[] = "libpq could not be loaded";
  return f ? f(conn) : unloaded;
}

char* PQhost(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQhost);
  return f ? f(conn) : nullptr;
}

char* PQport(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQport);
  return f ? f(conn) : nullptr;
}

// The connection's options as libpq read them (a connection text's connect_timeout).
PQconninfoOption* PQconninfo(PGconn* conn) {
  auto f = HALCYRA_PQ(PQconninfo);
  return f ? f(conn) : nullptr;
}

// A connection text's options as libpq reads it, before any connect (its host name looked up
// by the caller under its limit).
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  auto f = HALCYRA_PQ(PQconninfoParse);
  if (f) return f(conninfo, errmsg);
  if (errmsg) *errmsg = nullptr;
  return nullptr;
}

void PQfreemem(void* ptr) {
  if (auto f = HALCYRA_PQ(PQfreemem)) f(ptr);
}

void PQconninfoFree(PQconninfoOption* options) {
  if (auto f = HALCYRA_PQ(PQconninfoFree)) f(options);
}

PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  auto f = HALCYRA_PQ(PQsetNoticeProcessor);
  return f ? f(conn, proc, arg) : nullptr;
}

int PQsendQuery(PGconn* conn, const char* query) {
  auto f = HALCYRA_PQ(PQsendQuery);
  return f ? f(conn, query) : 0;
}

PGTransactionStatusType PQtransactionStatus(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQtransactionStatus);
  return f ? f(conn) : PQTRANS_UNKNOWN;
}

int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
  auto f = HALCYRA_PQ(PQsendQueryParams);
  return f ? f(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
               resultFormat)
           : 0;
}

PGpipelineStatus PQpipelineStatus(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQpipelineStatus);
  return f ? f(conn) : PQ_PIPELINE_OFF;
}

int PQenterPipelineMode(PGconn* conn) {
  auto f = HALCYRA_PQ(PQenterPipelineMode);
  return f ? f(conn) : 0;
}

int PQexitPipelineMode(PGconn* conn) {
  auto f = HALCYRA_PQ(PQexitPipelineMode);
  return f ? f(conn) : 0;
}

int PQpipelineSync(PGconn* conn) {
  auto f = HALCYRA_PQ(PQpipelineSync);
  return f ? f(conn) : 0;
}

int PQsetSingleRowMode(PGconn* conn) {
  auto f = HALCYRA_PQ(PQsetSingleRowMode);
  return f ? f(conn) : 0;
}

int PQisBusy(PGconn* conn) {
  auto f = HALCYRA_PQ(PQisBusy);
  return f ? f(conn) : 0;
}

int PQconsumeInput(PGconn* conn) {
  auto f = HALCYRA_PQ(PQconsumeInput);
  return f ? f(conn) : 0;
}

PGresult* PQgetResult(PGconn* conn) {
  auto f = HALCYRA_PQ(PQgetResult);
  return f ? f(conn) : nullptr;
}

void PQclear(PGresult* res) {
  if (auto f = HALCYRA_PQ(PQclear)) f(res);
}

PGcancel* PQgetCancel(PGconn* conn) {
  auto f = HALCYRA_PQ(PQgetCancel);
  return f ? f(conn) : nullptr;
}

int PQbackendPID(const PGconn* conn) {
  auto f = HALCYRA_PQ(PQbackendPID);
  return f ? f(conn) : 0;
}

const char* PQparameterStatus(const PGconn* conn, const char* param_name) {
  auto f = HALCYRA_PQ(PQparameterStatus);
  return f ? f(conn, param_name) : nullptr;
}

int PQputCopyData(PGconn* conn, const char* buffer, int nbytes) {
  auto f = HALCYRA_PQ(PQputCopyData);
  return f ? f(conn, buffer, nbytes) : -1;
}

int PQputCopyEnd(PGconn* conn, const char* errormsg) {
  auto f = HALCYRA_PQ(PQputCopyEnd);
  return f ? f(conn, errormsg) : -1;
}

int PQgetCopyData(PGconn* conn, char** buffer, int async) {
  auto f = HALCYRA_PQ(PQgetCopyData);
  return f ? f(conn, buffer, async) : -2;
}

int PQflush(PGconn* conn) {
  auto f = HALCYRA_PQ(PQflush);
  return f ? f(conn) : -1;
}

int PQlibVersion(void) {
  auto f = HALCYRA_PQ(PQlibVersion);
  return f ? f() : 0;
}

void PQfreeCancel(PGcancel* cancel) {
  if (auto f = HALCYRA_PQ(PQfreeCancel)) f(cancel);
}

ExecStatusType PQresultStatus(const PGresult* res) {
  auto f = HALCYRA_PQ(PQresultStatus);
  return f ? f(res) : PGRES_FATAL_ERROR;
}

char* PQresultErrorMessage(const PGresult* res) {
  auto f = HALCYRA_PQ(PQresultErrorMessage);
  static char unloaded[] = "libpq could not be loaded";
  return f ? f(res) : unloaded;
}

int PQntuples(const PGresult* res) {
  auto f = HALCYRA_PQ(PQntuples);
  return f ? f(res) : 0;
}

int PQnfields(const PGresult* res) {
  auto f = HALCYRA_PQ(PQnfields);
  return f ? f(res) : 0;
}

char* PQfname(const PGresult* res, int field_num) {
  auto f = HALCYRA_PQ(PQfname);
  return f ? f(res, field_num) : nullptr;
}

char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  auto f = HALCYRA_PQ(PQgetvalue);
  return f ? f(res, tup_num, field_num) : nullptr;
}

int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  auto f = HALCYRA_PQ(PQgetlength);
  return f ? f(res, tup_num, field_num) : 0;
}

int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  auto f = HALCYRA_PQ(PQgetisnull);
  return f ? f(res, tup_num, field_num) : 1;
}

char* PQcmdTuples(PGresult* res) {
  auto f = HALCYRA_PQ(PQcmdTuples);
  static char none[] = "";
  return f ? f(res) : none;
}

}  // extern "C"
