#include "platform/serve/client_sockets.hpp"

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

namespace halcyra::platform {

namespace {

struct ClientSockets {
  std::stop_source end;
  std::mutex mutex;
  std::map<int, const void*> owners;
  std::atomic<bool> ended{false};
};

ClientSockets& client_sockets() {
  static ClientSockets* sockets = new ClientSockets;  // used until the process ends
  return *sockets;
}

}  // namespace

bool hold_client_socket(int fd, const void* owner) {
  if (fd < 0) return false;
  ClientSockets& all = client_sockets();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (all.ended) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  all.owners[fd] = owner;
  return true;
}

void release_client_socket(int fd, const void* owner) {
  ClientSockets& all = client_sockets();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.owners.find(fd);
  if (it != all.owners.end() && it->second == owner) all.owners.erase(it);
}

void end_client_sockets() {
  ClientSockets& all = client_sockets();
  all.end.request_stop();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.ended = true;
  for (const auto& [fd, owner] : all.owners) ::shutdown(fd, SHUT_RDWR);
}

bool client_sockets_ended() { return client_sockets().ended; }

std::stop_token client_sockets_end_stop() { return client_sockets().end.get_token(); }

}  // namespace halcyra::platform
