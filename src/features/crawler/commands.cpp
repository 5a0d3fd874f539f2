#include "features/crawler/commands.hpp"

#include "app/blocking.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/native_view.hpp"
#include "features/crawler/run.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/state.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"

namespace halcyra::crawler {

void register_crawler_commands(ipc::CommandTable& table) {
  table.bind("content_crawler_list_sources",
             [](ipc::Call&) { return json::encode(crawler_source_catalog()); });
  table.bind("content_crawler_build_plan", [](ipc::Call& call) {
    auto request = call.args.get<HarvestRequest>("req");
    return json::encode(build_harvest_plan(request));
  });
  table.bind("content_crawler_start", [](ipc::Call& call) {
    auto request = call.args.get<HarvestRequest>("req");
    return json::encode(start_harvest_job(call.app, request));
  });
  table.bind("content_crawler_stop", [](ipc::Call& call) {
    return json::encode(CrawlerState::of(call.app).request_stop());
  });
  table.bind("content_crawler_get_status", [](ipc::Call& call) {
    return json::encode(CrawlerState::of(call.app).status());
  });
  table.bind("content_crawler_get_logs", [](ipc::Call& call) {
    auto limit = call.args.get<std::optional<std::uint64_t>>("limit");
    return json::encode(CrawlerState::of(call.app).logs(limit));
  });
  table.bind("content_crawler_get_history", [](ipc::Call& call) {
    return json::encode(CrawlerState::of(call.app).history());
  });
  table.bind("content_crawler_browser_status", [](ipc::Call& call) {
    auto request = call.args.get<BrowserStatusRequest>("req");
    return json::encode(
        app::run_blocking(call.app, [request] { return crawler_browser_status(request); }));
  });
  table.bind("browserIsBlankUrl", [](ipc::Call& call) {
    auto url = call.args.get<std::string>("url");
    return json::Json(browser_is_blank_url(url));
  });
  table.bind("browserParseWindowFeatures", [](ipc::Call& call) {
    auto features = call.args.get<std::optional<std::string>>("features");
    return json::encode(parse_window_features(features));
  });
  table.bind("browserNativeWebviewOpen", [](ipc::Call& call) {
    auto [url, bounds] = call.args.read<std::string, BrowserWebviewBounds>("url", "bounds");
    return json::encode(native_view_open(call.app, url, bounds));
  });
  table.bind("browserNativeWebviewSetBounds", [](ipc::Call& call) {
    auto bounds = call.args.get<BrowserWebviewBounds>("bounds");
    return json::encode(native_view_set_bounds(call.app, bounds));
  });
  table.bind("browserNativeWebviewShow",
             [](ipc::Call& call) { return json::encode(native_view_show(call.app, true)); });
  table.bind("browserNativeWebviewHide",
             [](ipc::Call& call) { return json::encode(native_view_show(call.app, false)); });
  table.bind("browserNativeWebviewReload",
             [](ipc::Call& call) { return json::encode(native_view_reload(call.app)); });
  table.bind("browserNativeWebviewClose",
             [](ipc::Call& call) { return json::encode(native_view_close(call.app)); });
  table.bind("content_crawler_launch_browser", [](ipc::Call& call) {
    auto request = call.args.get<BrowserLaunchRequest>("req");
    // The launch may wait about 40 s for the browser's port: the event loop's turn is
    // released and the call answers from the task.
    return ipc::answer_later(call, [&app = call.app, request] {
      return json::encode(
          app::run_blocking(app, [request] { return launch_browser_for(request); }));
    });
  });
}

}  // namespace halcyra::crawler
