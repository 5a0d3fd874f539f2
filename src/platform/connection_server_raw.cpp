// The connection facility's raw form (RawServer): a judge over the first bytes, then the
// socket and those bytes for a serve function on a worker.
#include "platform/connection_server.hpp"

#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>

namespace halcyra::platform {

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
