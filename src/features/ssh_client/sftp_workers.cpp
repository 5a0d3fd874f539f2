// The per-host and per-terminal SFTP workers, each one thread that owns its SSH session, and
// the requests they run.
#include "app/out_of_memory.hpp"
#include "features/ssh_client/sftp.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/log.hpp"
#include "features/ssh_client/remote_temporaries.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp_internal.hpp"
#include "features/ssh_client/shell.hpp"
#include "features/ssh_client/older_copies.hpp"
#include "features/ssh_client/store.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 180s;

// The first work of a new session: the temporaries earlier uploads to its server left behind
// (a killed back end's) are removed and the older content of files an interrupted upload left
// torn is put back, before the request that opened it runs.
void clear_left_temporaries(app::App& app, SftpClient& sftp) noexcept {
  try {
    RemoteTemporaries::of(app).clear(sftp);
    KeptOlderCopies::of(app).put_back(sftp);
  } catch (const std::exception& e) {
    app::log::warn(std::string("ssh 清理上传留下的临时文件失败: ") + app::failure_text(e));
  }
}

}  // namespace

using Job = std::function<void(SftpClient&)>;

struct SftpWorkers::Worker {
  std::uint64_t id = 0;
  std::string key;
  std::string fingerprint;  // of an own connection; empty for a terminal's
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool closed = false;
  bool stop = false;
  std::atomic<bool> done{false};  // the thread has left everything shared behind
  // Ended because a request got no answer in time: the requests it had not taken were never
  // sent, and go to a fresh session.
  std::atomic<bool> given_up{false};
  std::thread thread;

  bool send(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  // The next job, or none after the idle limit or a stop.
  std::optional<Job> next() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, kIdleLimit, [&] { return stop || !jobs.empty(); });
    if (stop || jobs.empty()) {
      closed = true;
      return std::nullopt;
    }
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
  void finish() {
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      dropped.swap(jobs);
    }
  }
  // After a request that timed out: the session is given up. The worker leaves the registry
  // first, so that the requests it drops here, and every later one, open a fresh session.
  void give_up(SftpWorkers& workers) {
    given_up = true;  // before the close, which a sender may see at once
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    workers.remove_if(key, id);
    finish();
  }
};

SftpWorkers& SftpWorkers::of(app::App& app) {
  bool fresh = !app.has_state<SftpWorkers>();
  SftpWorkers& workers = app.state_or_make<SftpWorkers>();
  if (fresh)
    app.on_shutdown([&app, &workers] {
      workers.stop_all();
      SshShellRegistry::of(app).wake();  // a request waiting for a terminal sees the stop
    });
  return workers;
}

SftpWorkers::SftpWorkers() : stops_(std::make_shared<SessionStops>()) {}

SftpWorkers::~SftpWorkers() { stop_all(); }

void SftpWorkers::stop_all() {
  stops_->stop();
  close_all();
}

void SftpWorkers::close_all() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(all_);
    workers_.clear();
  }
  for (auto& w : all) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->stop = true;
    }
    w->wake.notify_all();
    if (w->thread.joinable()) w->thread.join();
  }
}

std::shared_ptr<SftpWorkers::Worker> SftpWorkers::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = workers_.find(key);
  return it == workers_.end() ? nullptr : it->second;
}

void SftpWorkers::put(const std::string& key, std::shared_ptr<Worker> worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(all_, [](const std::shared_ptr<Worker>& w) {
    if (!w->done || !w->thread.joinable()) return false;
    w->thread.join();
    return true;
  });
  if (stops_->stopped()) {
    // Opened while the workers were being stopped: it ends with the job it was opened for.
    std::lock_guard<std::mutex> worker_lock(worker->mutex);
    worker->stop = true;
  }
  all_.push_back(worker);
  workers_[key] = std::move(worker);
}

void SftpWorkers::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.erase(key);
}

void SftpWorkers::remove_if(const std::string& key, std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = workers_.find(key);
  if (it != workers_.end() && it->second->id == id) workers_.erase(it);
}

std::uint64_t SftpWorkers::next_id() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_++;
}

namespace {

// Runs work on the terminal's own thread (the one that owns its SSH session) and waits.
void on_shell(const std::shared_ptr<ShellQueue>& queue,
              std::function<void(SshSession&)> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool sent = queue->send(ShellOpenSftp{[work = std::move(work), done](SshSession& s) {
    try {
      work(s);
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }});
  if (!sent) throw util::Error("终端已断开");
  try {
    finished.get();
  } catch (const std::future_error&) {
    throw util::Error("终端已断开");
  }
}

std::shared_ptr<SftpWorkers::Worker> open_worker(app::App& app, const std::string& host_id,
                                                 bool trust_changed,
                                                 const std::optional<std::string>& shell_id) {
  SftpWorkers& workers = SftpWorkers::of(app);
  auto worker = std::make_shared<SftpWorkers::Worker>();
  if (shell_id) {
    auto queue = SshShellRegistry::of(app).find(*shell_id);
    if (!queue) throw util::Error("终端已断开");
    auto client = std::make_shared<std::unique_ptr<SftpClient>>();
    on_shell(queue, [client, stops = workers.stops()](SshSession& s) {
      // The terminal's session carries the transfers too: the back end's end shuts it.
      s.stop_with(stops);
      *client = SftpClient::open(s);
    });
    worker->key = "shell:" + *shell_id;
    worker->id = workers.next_id();
    worker->thread = std::thread([worker, queue, client, &workers, &app] {
      try {
        on_shell(queue, [client, &app](SshSession&) { clear_left_temporaries(app, **client); });
      } catch (...) {
        // The terminal is gone: the jobs below find that out.
      }
      while (auto job = worker->next()) {
        bool timed_out = false;
        try {
          on_shell(queue, [client, &job, &timed_out](SshSession&) {
            (*job)(**client);
            timed_out = (*client)->timed_out();
          });
        } catch (...) {
          // The job answers its own caller; a gone terminal drops it unanswered.
        }
        if (timed_out) {
          worker->give_up(workers);
          break;
        }
      }
      worker->finish();
      // The channel belongs to the terminal's session: let it go there, or with the session.
      try {
        on_shell(queue, [client](SshSession&) { client->reset(); });
      } catch (...) {
        // The terminal's session is gone, and the channel with it: only the client is freed.
        if (*client) (*client)->forget_channel();
        client->reset();
      }
      workers.remove_if(worker->key, worker->id);
      worker->done = true;
    });
    workers.put(worker->key, worker);
    return worker;
  }
  SshConnectTarget target =
      app::run_blocking(app, [&] { return HostBook::of(app).get_host(host_id); });
  SshConnection connection = ssh_connect(target, trust_changed, workers.stops());
  if (target.id) {
    try {
      app::run_blocking(
          app, [&] { HostBook::of(app).set_fingerprint(*target.id, connection.fingerprint); });
    } catch (...) {
    }
  }
  auto client = std::shared_ptr<SftpClient>(SftpClient::open(*connection.session));
  if (!connection.session->via_proxy()) {
    SshConnectTarget same = target;
    same.fingerprint = connection.fingerprint;
    client->offer_partner([same, stops = workers.stops()] {
      return std::make_unique<SftpPartner>(same, stops);
    });
  }
  auto session = std::make_shared<SshConnection>(std::move(connection));
  worker->key = host_id;
  worker->fingerprint = session->fingerprint;
  worker->id = workers.next_id();
  worker->thread = std::thread([worker, session, client, &workers, &app]() mutable {
    clear_left_temporaries(app, *client);
    while (auto job = worker->next()) {
      (*job)(*client);
      if (client->timed_out()) {
        worker->give_up(workers);
        break;
      }
    }
    worker->finish();
    client.reset();
    session->session->disconnect("sftp closed");
    session.reset();
    workers.remove_if(worker->key, worker->id);
    worker->done = true;
  });
  workers.put(worker->key, worker);
  return worker;
}

// A reused connection passed its host-key check when it was made; the host's pinned key may
// have changed since (another connection accepted a new key), so it is compared again.
void check_reused_key(app::App& app, const std::string& host_id, bool trust_changed,
                      const SftpWorkers::Worker& worker) {
  SshConnectTarget target =
      app::run_blocking(app, [&] { return HostBook::of(app).get_host(host_id); });
  if (!target.fingerprint || target.fingerprint->empty() ||
      *target.fingerprint == worker.fingerprint)
    return;
  if (!trust_changed) throw util::Error("HOST_KEY_CHANGED:" + worker.fingerprint);
  app::run_blocking(app, [&] { HostBook::of(app).set_fingerprint(host_id, worker.fingerprint); });
}

}  // namespace

void sftp_request(app::App& app, const std::string& host_id, bool trust_changed,
                  const std::optional<std::string>& session_id, Job work,
                  std::stop_token caller_gone) {
  SftpWorkers& workers = SftpWorkers::of(app);
  const std::shared_ptr<SessionStops>& stops = workers.stops();
  std::optional<std::string> shell_id;
  if (session_id) {
    // A terminal being opened gets up to 30 s; the wait ends at its put or at the back end's end.
    // None of a host that is not in the book is on its way: then only one open now is taken,
    // and the host is refused at once.
    bool known = HostBook::of(app).with([&](db::Connection& c) {
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM ssh_hosts WHERE id = ?1", host_id) !=
             0;
    });
    const std::chrono::seconds wait = known ? 30s : 0s;
    if (SshShellRegistry::of(app).wait_for(*session_id, wait, [&] { return stops->stopped(); }))
      shell_id = session_id;
  }
  const std::string key = shell_id ? "shell:" + *shell_id : host_id;
  const auto shared_work = std::make_shared<Job>(std::move(work));
  // A request queued behind one that timed out was never sent: it is tried once more, on a
  // fresh session, so it too is answered within about one response limit.
  for (bool retried = false;; retried = true) {
    if (stops->stopped()) throw util::Error(kSessionStoppedText);
    auto worker = workers.find(key);
    if (worker && !worker->is_closed()) {
      if (!shell_id) check_reused_key(app, host_id, trust_changed, *worker);
    } else {
      worker = open_worker(app, host_id, trust_changed, shell_id);
    }
    auto reply = std::make_shared<std::promise<void>>();
    auto answer = reply->get_future();
    bool sent = worker->send([shared_work, reply, caller_gone](SftpClient& sftp) {
      try {
        // A caller that left while the request waited for its turn is not served.
        if (caller_gone.stop_requested()) throw util::Error(kCallerGoneText);
        (*shared_work)(sftp);
        reply->set_value();
      } catch (...) {
        reply->set_exception(std::current_exception());
      }
    });
    // The job holds the only promise now: a job the worker drops unrun breaks it, and the wait
    // below ends (it waited for good while this held a second one).
    reply.reset();
    if (!sent) {
      if (worker->given_up && !retried) continue;
      workers.remove(host_id);
      throw util::Error("SFTP 连接已断开");
    }
    try {
      answer.get();
      return;
    } catch (const std::future_error&) {
      if (worker->given_up && !retried) continue;
      throw util::Error("SFTP 没有返回结果");
    }
  }
}

}  // namespace halcyra::ssh_client
