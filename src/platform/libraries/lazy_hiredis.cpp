// hiredis, loaded the first time a Redis connection is opened rather than at every start, as
// the other database-client libraries are. These definitions stand in for the hiredis
// functions the database client calls and forward to the library once it is loaded. When it
// cannot be loaded, redisConnectFd answers null (the caller's "initialisation failed").
#include "platform/libraries/lazy_hiredis.hpp"

#include <hiredis/hiredis.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& hiredis() {
  static const halcyra::platform::LazyLibrary library("libhiredis.so.0.14");
  return library;
}

}  // namespace

#define HALCYRA_HIREDIS(name) HALCYRA_LAZY_FUNCTION(hiredis(), name)

extern "C" {

redisContext* redisConnectFd(int fd) {
  auto f = HALCYRA_HIREDIS(redisConnectFd);
  return f ? f(fd) : nullptr;
}

int redisSetTimeout(redisContext* c, const struct timeval tv) {
  auto f = HALCYRA_HIREDIS(redisSetTimeout);
  return f ? f(c, tv) : REDIS_ERR;
}

void redisFree(redisContext* c) {
  if (auto f = HALCYRA_HIREDIS(redisFree)) f(c);
}

int redisAppendCommandArgv(redisContext* c, int argc, const char** argv, const size_t* argvlen) {
  auto f = HALCYRA_HIREDIS(redisAppendCommandArgv);
  return f ? f(c, argc, argv, argvlen) : REDIS_ERR;
}

int redisBufferWrite(redisContext* c, int* done) {
  auto f = HALCYRA_HIREDIS(redisBufferWrite);
  return f ? f(c, done) : REDIS_ERR;
}

int redisBufferRead(redisContext* c) {
  auto f = HALCYRA_HIREDIS(redisBufferRead);
  return f ? f(c) : REDIS_ERR;
}

int redisReaderGetReply(redisReader* r, void** reply) {
  auto f = HALCYRA_HIREDIS(redisReaderGetReply);
  return f ? f(r, reply) : REDIS_ERR;
}

void freeReplyObject(void* reply) {
  if (auto f = HALCYRA_HIREDIS(freeReplyObject)) f(reply);
}

}  // extern "C"

namespace halcyra::platform {

char* hiredis_make_room(char* buffer, std::size_t more) {
  // hiredis's header declares its string functions without C linkage, so this one is looked
  // up by its name rather than through a forwarding definition.
  using MakeRoom = char* (*)(char*, std::size_t);
  static const MakeRoom make_room = hiredis().function<MakeRoom>("sdsMakeRoomFor");
  return make_room ? make_room(buffer, more) : nullptr;
}

}  // namespace halcyra::platform
