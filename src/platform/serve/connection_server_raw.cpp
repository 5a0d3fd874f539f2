// The connection facility's raw form (RawServer): a judge over the first bytes, then the
// socket and those bytes for a serve function on a worker.
#include "platform/serve/connection_server.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace halcyra::platform {

bool has_unread_bytes(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

void PeerTurn::waiting(int fd) {
  reached(1);
  waiting_on_.store(fd, std::memory_order_relaxed);
  // Never kWorking, even at the clock's epoch.
  waiting_since_.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1),
                       std::memory_order_release);
}

void PeerTurn::reached(int stage) {
  int now = stage_.load(std::memory_order_relaxed);
  while (now < stage && !stage_.compare_exchange_weak(now, stage, std::memory_order_release)) {
  }
}

void PeerTurn::working() { waiting_since_.store(kWorking, std::memory_order_release); }

std::optional<PeerTurn::Clock::duration> PeerTurn::silence(int socket,
                                                           Clock::time_point now) const {
  const Clock::rep since = waiting_since_.load(std::memory_order_acquire);
  if (since == kWorking) return std::nullopt;
  const int on = waiting_on_.load(std::memory_order_relaxed);
  if (has_unread_bytes(socket) || (on >= 0 && on != socket && has_unread_bytes(on)))
    return std::nullopt;
  return std::max(Clock::duration{}, now - Clock::time_point(Clock::duration(since)));
}

struct RawServer::Protocol final : ConnectionProtocol {
  Judge judge;
  Judge end_judge;
  std::function<bool()> reclaim_place;
  Serve serve_connection;
  std::size_t max_bytes;

  Protocol(Judge j, Serve s, std::size_t max)
      : judge(std::move(j)), serve_connection(std::move(s)), max_bytes(max) {}

  Verdict advance(Connection& c) override {
    switch (judge(c.in)) {
      case FirstMessage::Complete:
        return Verdict::Complete;
      case FirstMessage::Invalid:
        return Verdict::Close;
      case FirstMessage::Incomplete:
        return c.in.size() > max_bytes ? Verdict::Close : Verdict::NeedMore;
    }
    return Verdict::Close;
  }

  Verdict at_end(Connection& c) override {
    return end_judge && end_judge(c.in) == FirstMessage::Complete ? Verdict::Complete
                                                                    : Verdict::Close;
  }

  bool reclaim() override { return reclaim_place && reclaim_place(); }

  void serve(std::unique_ptr<Connection> c) override {
    int flags = ::fcntl(c->fd.get(), F_GETFL);
    ::fcntl(c->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    serve_connection(RawConnection{std::move(c->fd), std::move(c->in), std::move(c->peer),
                                   std::move(c->budget)});
  }
};

RawServer::RawServer(Judge judge, Serve serve, RunOnWorker workers, ConnectionLimits limits)
    : protocol_(std::make_unique<Protocol>(std::move(judge), std::move(serve),
                                           limits.max_first_message_bytes)),
      loop_(std::make_unique<ConnectionLoop>(*protocol_, std::move(workers), limits)) {}

RawServer::~RawServer() {
  loop_->stop();
}

void RawServer::set_end_judge(Judge judge) { protocol_->end_judge = std::move(judge); }

void RawServer::set_reclaim(std::function<bool()> reclaim) {
  protocol_->reclaim_place = std::move(reclaim);
}

void RawServer::listen(const std::string& host, int port) { loop_->listen(host, port); }
void RawServer::adopt(util::UniqueFd listening) { loop_->adopt(std::move(listening)); }
void RawServer::start() { loop_->start(); }
void RawServer::close() { loop_->close(); }
void RawServer::stop() { loop_->stop(); }
bool RawServer::running() const { return loop_->running(); }
int RawServer::port() const { return loop_->port(); }

}  // namespace halcyra::platform
