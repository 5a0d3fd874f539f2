// The partner session a large download shares its reads with, and how a client comes by it.
#include "features/ssh_client/sftp_internal.hpp"

#include "features/ssh_client/openssh.hpp"
#include "features/ssh_client/session.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {

SftpPartner::SftpPartner(SshConnectTarget target, std::shared_ptr<SessionStops> stops)
    : target_(std::move(target)), stops_(std::move(stops)), thread_([this] { run(); }) {}

SftpPartner::~SftpPartner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool SftpPartner::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void SftpPartner::post(std::function<void(SftpClient&)> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || stop_) return;
    jobs_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SftpPartner::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
  jobs_.clear();
}

std::optional<std::function<void(SftpClient&)>> SftpPartner::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
  if (stop_) return std::nullopt;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void SftpPartner::run() {
  std::optional<SshConnection> connection;
  std::unique_ptr<SftpClient> client;
  try {
    // A ProxyCommand could ask its user for something a second time.
    if (proxy_command_applies(ssh_config_proxy_command(target_.host).proxy_command))
      throw util::Error("ProxyCommand");
    connection = ssh_connect(target_, false, stops_);
    client = SftpClient::open(*connection->session);
  } catch (...) {
    fail();
    return;
  }
  while (auto job = next()) {
    try {
      (*job)(*client);
    } catch (...) {
      fail();
      break;
    }
  }
  client.reset();
  connection->session->disconnect("sftp closed");
}

void SftpClient::offer_partner(std::function<std::unique_ptr<SftpPartner>()> make) {
  make_partner_ = std::move(make);
}

SftpPartner* SftpClient::partner() {
  if (!partner_ && make_partner_) {
    partner_ = make_partner_();
    make_partner_ = nullptr;
  }
  return partner_ && !partner_->failed() ? partner_.get() : nullptr;
}

}  // namespace halcyra::ssh_client
