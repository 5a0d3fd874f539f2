#include "tests/net/support/http_test_server.hpp"

#include <chrono>

#include <httplib.h>

#include "json/json.hpp"
#include "util/text.hpp"

namespace halcyra::testing {

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  // Everything the request carried, as JSON: method, path, headers (lower-case names, every
  // value), body.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    json::Json headers = json::Json::object();
    for (const auto& [name, value] : req.headers) {
      std::string lower;
      for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" || lower == "local_port")
        continue;
      if (!headers.contains(lower)) headers[lower] = json::Json::array();
      headers[lower].push_back(value);
    }
    json::Json out = json::Json::object();
    out["method"] = req.method;
    out["path"] = req.path;
    out["headers"] = headers;
    out["body"] = req.body;
    res.set_content(json::dump(out), "application/json");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  s.Patch("/echo", echo);
  s.Options("/echo", echo);

  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  // /chain/N answers 302 to /chain/N-1 until /chain/0, which answers 200 "end"; with
  // ?wait=MS each answers after that many milliseconds (sooner when the server stops).
  s.Get(R"(/chain/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string wait = req.get_param_value("wait");
    for (int waited = 0, ms = wait.empty() ? 0 : std::stoi(wait); waited < ms && !stopping_;
         waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location",
                   "/chain/" + std::to_string(n - 1) + (wait.empty() ? "" : "?wait=" + wait));
    res.set_content("hop", "text/plain");
  });
  auto redirect_to_echo = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("code").empty() ? "302" : req.get_param_value("code"));
    res.set_header("Location", req.has_param("to") ? req.get_param_value("to") : "/echo");
  };
  s.Post("/redirect", redirect_to_echo);
  s.Get("/redirect", redirect_to_echo);
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("caf\xE9"), "text/plain; charset=ISO-8859-1");
  });
  s.Get("/json-upper", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"a":[1,2]})", "Application/JSON; charset=utf-8");
  });
  s.Get("/problem", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"title":"x"})", "application/problem+json");
  });
  // Answers after up to five seconds, sooner when the server stops.
  s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    ++slow_in_flight_;
    for (int i = 0; i < 500 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --slow_in_flight_;
    res.set_content("slow", "text/plain");
  });
  // /stalled/CODE answers CODE (a 3xx with Location /echo) at once, with a body of 100 bytes
  // of which it sends 10 and then nothing for 2.5 s (less when the server stops).
  s.Get(R"(/stalled/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status / 100 == 3) res.set_header("Location", "/echo");
    res.set_content_provider(100, "text/plain", [this](std::size_t offset, std::size_t,
                                                       httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      for (int i = 0; i < 250 && !stopping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;  // the connection ends with the body short
    });
  });
  // The form as received: every part with its name, file name, content type and content.
  auto upload = [](const httplib::Request& req, httplib::Response& res) {
    json::Json parts = json::Json::array();
    for (const auto& [name, part] : req.files) {
      json::Json p = json::Json::object();
      p["name"] = part.name;
      p["filename"] = part.filename;
      p["content_type"] = part.content_type;
      p["content"] = util::is_valid_utf8(part.content) ? part.content : std::string();
      std::string hex;
      util::hex_encode_bytes(part.content, hex);
      p["content_hex"] = hex;
      parts.push_back(p);
    }
    json::Json out = json::Json::object();
    out["method"] = req.method;
    out["content_type"] = req.get_header_value("Content-Type");
    out["x_extra"] = req.get_header_value("X-Extra");
    out["parts"] = parts;
    res.set_content(json::dump(out), "application/json");
  };
  s.Post("/upload", upload);
  s.Put("/upload", upload);

  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the thread has begun listening is lost, and the thread would
  // then wait in accept() forever: the server is up before the test goes on.
  for (int i = 0; i < 3000 && !s.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string HttpTestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace halcyra::testing
