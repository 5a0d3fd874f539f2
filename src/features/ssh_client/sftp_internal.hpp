// What the pieces of the SFTP client share besides sftp.hpp: the partner session a large
// download reads through as well. The protocol is in sftp.cpp, the partner in
// sftp_partner.cpp, entry names and listing in sftp_listing.cpp, uploads and downloads in
// sftp_transfer.cpp, the workers in sftp_workers.cpp.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "features/ssh_client/sftp.hpp"
#include "features/ssh_client/store.hpp"

namespace halcyra::ssh_client {

// A second connection to the host of a worker's own connection, with the same stored login and
// the host key the worker's connection showed, on a thread of its own (one thread owns each
// session). It is made when a large download first asks for it, runs the work posted to it one
// piece at a time, and closes with the worker's client. Any failure (a ProxyCommand in the way,
// connecting, logging in, a piece of work that throws) closes it for good: the worker's
// downloads then go on with their one session.
class SftpPartner {
 public:
  // Its session is put under stops once open.
  SftpPartner(SshConnectTarget target, std::shared_ptr<SessionStops> stops);
  ~SftpPartner();
  SftpPartner(const SftpPartner&) = delete;
  SftpPartner& operator=(const SftpPartner&) = delete;

  bool failed();
  // Work for the partner's session once it is open; dropped when the partner fails first.
  void post(std::function<void(SftpClient&)> work);

 private:
  void fail();
  std::optional<std::function<void(SftpClient&)>> next();
  void run();

  const SshConnectTarget target_;
  const std::shared_ptr<SessionStops> stops_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(SftpClient&)>> jobs_;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace halcyra::ssh_client
