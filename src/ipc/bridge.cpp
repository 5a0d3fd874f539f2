#include "ipc/bridge.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "app/app.hpp"
#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "json/record.hpp"
#include "util/text.hpp"

namespace halcyra::ipc {
// "bridge.json" in the data folder: where scripts find the running bridge.
struct BridgeFile {
  std::string url;
  std::string token;
  std::int64_t pid = 0;
};
}  // namespace halcyra::ipc

HALCYRA_RECORD(halcyra::ipc::BridgeFile, "BridgeFile", field("url", &T::url),
               field("token", &T::token), field("pid", &T::pid));

namespace halcyra::ipc {

namespace {

constexpr std::size_t kMaxQueuedEvents = 10000;

// One open /events stream: the events waiting to be written to it.
struct EventStream {
  std::string label;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool closed = false;
};

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  std::string out;
  util::hex_encode_bytes(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes), out);
  return out;
}

struct Bridge::Impl {
  app::App& app;
  Invoker& invoker;
  BridgeOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int subscription = 0;
  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool listen_ended = false;
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;

  Impl(app::App& a, Invoker& i, BridgeOptions o) : app(a), invoker(i), options(std::move(o)) {}

  std::string origin() const { return "http://" + options.host + ":" + std::to_string(port); }

  bool authorized(const httplib::Request& req) const {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) return false;
    return constant_time_equal(std::string_view(header).substr(prefix.size()), options.token);
  }

  static void unauthorized(httplib::Response& res) {
    res.status = 401;
    res.set_content("\"unauthorized\"", "application/json");
  }

  std::string window_label(const httplib::Request& req) const {
    std::string label = req.get_header_value("x-window-label");
    if (label.empty() && req.has_param("label")) label = req.get_param_value("label");
    return label.empty() ? "main" : label;
  }

  void on_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return unauthorized(res);
    Request request;
    request.command = req.matches[1];
    request.window_label = window_label(req);
    std::string page_origin = req.get_header_value("Origin");
    request.remote_page = !page_origin.empty() && page_origin != origin();
    std::string content_type = req.get_header_value("Content-Type");
    if (content_type.rfind("application/octet-stream", 0) == 0) {
      request.payload = Payload::from_bytes(req.body);
    } else if (req.body.empty()) {
      request.payload = Payload::from_json(json::Json::object());
    } else {
      try {
        json::ParseOptions parse_options;
        parse_options.keep_duplicates = true;
        request.payload = Payload::from_json(json::parse(req.body, parse_options));
      } catch (const json::ParseError& e) {
        Reply reply = Reply::reject(e.what());
        res.status = 400;
        res.set_content(reply.body, "application/json");
        return;
      }
    }
    Reply reply = invoker.invoke_and_wait(std::move(request));
    res.status = reply.ok ? 200 : 400;
    res.set_content(reply.body, "application/json");
  }

  void on_events(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return unauthorized(res);
    auto stream = std::make_shared<EventStream>();
    stream->label = window_label(req);
    {
      std::lock_guard<std::mutex> lock(streams_mutex);
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> lock(stream->mutex);
          stream->ready.wait_for(lock, std::chrono::seconds(15),
                                 [&] { return !stream->queue.empty() || stream->closed; });
          if (stream->closed) return false;
          if (stream->queue.empty()) {
            // A comment line keeps the connection alive and notices a gone client.
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string chunk;
          while (!stream->queue.empty()) {
            chunk += stream->queue.front();
            stream->queue.pop_front();
          }
          lock.unlock();
          return sink.write(chunk.data(), chunk.size());
        },
        [this, stream](bool) {
          {
            std::lock_guard<std::mutex> lock(stream->mutex);
            stream->closed = true;
          }
          std::lock_guard<std::mutex> lock(streams_mutex);
          std::erase(streams, stream);
        });
  }

  // A file of the embedded front end, found by the application protocol's lookup order and
  // served with the headers every page response carries. Pages load these by address, so no
  // token is asked for; the files are the program's own public content.
  void on_asset(const httplib::Request& req, httplib::Response& res) {
    const config::AssetProvider& provider =
        options.assets ? *options.assets : config::app_context().assets();
    res.set_header("Access-Control-Allow-Origin", origin());
    for (const auto& [name, value] : config::app_config().security.headers)
      res.set_header(name, value);
    auto asset = config::serve_asset(provider, req.target.empty() ? req.path : req.target);
    if (!asset) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content(std::move(asset->body), std::string(asset->content_type));
  }

  void deliver(const app::Event& event) {
    std::string frame;
    frame.reserve(event.name.size() + event.payload.size() + 40);
    frame += "data: {\"event\":";
    json::write_string(frame, event.name);
    frame += ",\"payload\":";
    frame += event.payload;
    frame += "}\n\n";
    std::lock_guard<std::mutex> lock(streams_mutex);
    for (auto& stream : streams) {
      if (event.target && *event.target != stream->label) continue;
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      if (stream->queue.size() >= kMaxQueuedEvents) stream->queue.pop_front();
      stream->queue.push_back(frame);
      stream->ready.notify_one();
    }
  }
};

Bridge::Bridge(app::App& app, Invoker& invoker, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, invoker, std::move(options))) {
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

Bridge::~Bridge() {
  stop();
}

void Bridge::start() {
  Impl& impl = *impl_;
  // Each connection holds a thread while its command runs or its event stream is open.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl.server.set_keep_alive_max_count(100000);
  // Answers are small: without this, headers and body wait on the peer's delayed ack.
  impl.server.set_tcp_nodelay(true);
  impl.server.Post(R"(/invoke/(.*))", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.on_invoke(req, res);
  });
  impl.server.Get("/events", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.on_events(req, res);
  });
  impl.server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.on_asset(req, res);
  });
  impl.subscription =
      impl.app.events().subscribe([&impl](const app::Event& e) { impl.deliver(e); });
  if (impl.options.port == 0) {
    impl.port = impl.server.bind_to_any_port(impl.options.host);
  } else {
    impl.port =
        impl.server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port : -1;
  }
  if (impl.port <= 0)
    throw std::runtime_error("cannot listen on " + impl.options.host + ":" +
                             std::to_string(impl.options.port));
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    std::lock_guard<std::mutex> lock(impl.state_mutex);
    impl.listen_ended = true;
    impl.state_changed.notify_all();
  });
  // The server ignores stop() until its loop runs, so start() returns only once it does.
  std::unique_lock<std::mutex> lock(impl.state_mutex);
  while (!impl.server.is_running() && !impl.listen_ended)
    impl.state_changed.wait_for(lock, std::chrono::milliseconds(1));
}

void Bridge::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->app.events().unsubscribe(impl_->subscription);
  {
    std::lock_guard<std::mutex> lock(impl_->streams_mutex);
    for (auto& stream : impl_->streams) {
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      stream->closed = true;
      stream->ready.notify_all();
    }
  }
  impl_->server.stop();
  impl_->thread.join();
}

int Bridge::port() const {
  return impl_->port;
}
std::string Bridge::url() const {
  return impl_->origin();
}
const std::string& Bridge::token() const {
  return impl_->options.token;
}

void Bridge::write_bridge_file(const std::filesystem::path& data_dir) const {
  BridgeFile info{url(), token(), static_cast<std::int64_t>(::getpid())};
  std::filesystem::path file = data_dir / "bridge.json";
  std::filesystem::path temp = data_dir / "bridge.json.tmp";
  {
    // Created owner-only before the token is written into it.
    mode_t old = ::umask(077);
    std::ofstream out(temp, std::ios::trunc);
    ::umask(old);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out << json::dump(json::encode(info));
  }
  std::filesystem::permissions(
      temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(temp, file);
}

}  // namespace halcyra::ipc
