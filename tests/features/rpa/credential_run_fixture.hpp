// The fixture of the workflow runs that use stored credentials: a fresh application with the
// file credential store, a local server that echoes what it gets (as JSON, with \\u escapes, an
// Authorization header, HTML-escaped), runs of nodes in a row, and searches of everything a run
// leaves behind (the files of the data folder in UTF-8 and UTF-16, the events, the history).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "features/rpa/credentials.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/trigger_store.hpp"
#include "features/rpa/web_scripts.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa::testing {


inline std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Every non-ASCII character (and the quote and backslash) as a JSON \u escape, the hex digits
// in lower or upper case, characters beyond the BMP as surrogate pairs.
inline std::string json_u_escaped(const std::string& text, bool upper) {
  std::string out;
  auto unit = [&](unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, upper ? "\\u%04X" : "\\u%04x", value);
    out += buffer;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = util::decode_utf8(text, pos);
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else if (c >= 0x80 || c == '"' || c == '\\' || c < 0x20) {
      unit(static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The forms a secret is written in by the run or by a server it talks to: as it is, with JSON
// \u escapes in either case, percent-encoded in either case and with "+" for blanks.
inline std::vector<std::string> written_forms(const std::string& secret) {
  std::vector<std::string> forms{secret, json_u_escaped(secret, false), json_u_escaped(secret, true)};
  std::string encoded = util::percent_encode(secret);
  forms.push_back(encoded);
  forms.push_back(util::to_ascii_lower(encoded));
  forms.push_back(util::form_urlencode(secret));
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Records the webhook tokens it is asked to listen for; the other kinds are not used here.
class TokenRecorder : public RpaTriggerRuntime {
 public:
  void arm_interval(app::App&, const std::string&, std::uint64_t) override {}
  void arm_cron(app::App&, const std::string&, const std::string&) override {}
  void arm_hotkey(app::App&, const std::string&, const std::string&,
                  const PersistedTrigger&) override {}
  std::uint16_t start_webhook(app::App&, const std::string&, std::uint16_t port,
                              const std::string& token) override {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
    return port;
  }
  void disarm(app::App&, const PersistedTrigger&) override {}

  std::mutex mutex;
  std::vector<std::string> tokens;
};

class CredentialRun : public ::testing::Test {
 protected:
  CredentialRun() {
    app_.app().state_or_make<RpaCredentials>(
        app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                                 app_.data_dir() / "rpa-secret.key"));
    server_.on().Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><input id='pw'></body></html>", "text/html");
    });
    // Answers with what it received, as a server that echoes a request does.
    server_.on().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      json::Json got = {{"query", req.get_param_value("t")},
                        {"header", req.get_header_value("X-Token")},
                        {"body", req.body}};
      {
        std::lock_guard lock(mutex_);
        received_ = got;
      }
      res.set_content(json::dump(got), "application/json");
    });
    // Answers the body it got inside JSON, every non-ASCII character \u-escaped, as servers
    // that escape all but ASCII do.
    server_.on().Post("/escaped", [](const httplib::Request& req, httplib::Response& res) {
      const std::string& token = req.body;
      res.set_content("{\"got\":\"" + json_u_escaped(token, false) + "\",\"again\":\"" +
                          json_u_escaped(token, true) + "\"}",
                      "application/json");
    });
    // Answers the Authorization header it got, as a server that shows a request does.
    server_.on().Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("seen: " + req.get_header_value("Authorization"), "text/plain");
    });
    // Answers the body inside a page, HTML-escaped.
    server_.on().Post("/html", [](const httplib::Request& req, httplib::Response& res) {
      std::string escaped;
      for (char c : req.body) {
        switch (c) {
          case '<': escaped += "&lt;"; break;
          case '>': escaped += "&gt;"; break;
          case '&': escaped += "&amp;"; break;
          case '"': escaped += "&quot;"; break;
          case '\'': escaped += "&#39;"; break;
          default: escaped += c;
        }
      }
      res.set_content("<p>" + escaped + "</p>", "text/html");
    });
    base_ = server_.start();
  }
  ~CredentialRun() override {
    ::halcyra::testing::stop_browsers(0,
                                    app_.data_dir() / "rpa" / "rpa-browser-profile-headless");
  }

  // Runs start -> the nodes in a row -> end as an execution of its own; its log's events.
  std::vector<RpaExecutionEvent> run_in_row(const std::string& execution, std::vector<RpaNode> nodes,
                                            bool headless = false,
                                            std::vector<RpaVariable> variables = {}) {
    RpaWorkflow wf;
    wf.id = "wf-" + execution;
    wf.name = execution;
    wf.variables = std::move(variables);
    wf.nodes.push_back(node("s", "start"));
    for (RpaNode& each : nodes) wf.nodes.push_back(std::move(each));
    wf.nodes.push_back(node("e", "end"));
    for (std::size_t i = 0; i + 1 < wf.nodes.size(); ++i)
      wf.edges.push_back(edge(wf.nodes[i].id, wf.nodes[i + 1].id));
    RpaRunRequest request;
    request.workflow = std::move(wf);
    request.headless = headless;
    rpa_execution_task(app_.app(), execution, std::move(request), std::stop_token());
    return rpa_get_execution_log(app_.app(), execution);
  }
  // The events sent so far and the history, as text.
  std::string events_text() {
    std::string events;
    for (const auto& event : app_.events().events()) events += event.payload;
    return events;
  }
  std::string history_text() {
    return json::dump(
        json::encode(ExecutionHistoryIndex::of(app_.app()).list(app_.app(), std::nullopt)));
  }
  // Every file under the data folder whose bytes hold the text in UTF-8 or UTF-16.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app_.data_dir())) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = util::read_file(entry.path());
      for (const std::string& form : {text, utf16(text, false), utf16(text, true)})
        if (bytes.find(form) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  halcyra::testing::FreshApp app_;
  halcyra::testing::FakeService server_;
  halcyra::testing::TempDir outside_;
  std::string base_;
  std::mutex mutex_;
  json::Json received_;
};

}  // namespace halcyra::rpa::testing
