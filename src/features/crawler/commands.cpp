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

namespace {

using ipc::Call;
using json::Json;

Json content_crawler_list_sources(Call&) {
  return json::encode(crawler_source_catalog());
}

Json content_crawler_build_plan(Call&, const HarvestRequest& request) {
  return json::encode(build_harvest_plan(request));
}

Json content_crawler_start(Call& call, const HarvestRequest& request) {
  return json::encode(start_harvest_job(call.app, request));
}

Json content_crawler_stop(Call& call) {
  return json::encode(CrawlerState::of(call.app).request_stop());
}

Json content_crawler_get_status(Call& call) {
  return json::encode(CrawlerState::of(call.app).status());
}

Json content_crawler_get_logs(Call& call, std::optional<std::uint64_t> limit) {
  return json::encode(CrawlerState::of(call.app).logs(limit));
}

Json content_crawler_get_history(Call& call) {
  return json::encode(CrawlerState::of(call.app).history());
}

Json content_crawler_browser_status(Call& call, BrowserStatusRequest request) {
  return json::encode(
      app::run_blocking(call.app, [request] { return crawler_browser_status(request); }));
}

Json browser_is_blank_url_command(Call&, const std::string& url) {
  return Json(browser_is_blank_url(url));
}

Json browser_parse_window_features(Call&, const std::optional<std::string>& features) {
  return json::encode(parse_window_features(features));
}

Json browser_native_webview_open(Call& call, const std::string& url,
                                 const BrowserWebviewBounds& bounds) {
  return json::encode(native_view_open(call.app, url, bounds));
}

Json browser_native_webview_set_bounds(Call& call, const BrowserWebviewBounds& bounds) {
  return json::encode(native_view_set_bounds(call.app, bounds));
}

Json browser_native_webview_show(Call& call) {
  return json::encode(native_view_show(call.app, true));
}

Json browser_native_webview_hide(Call& call) {
  return json::encode(native_view_show(call.app, false));
}

Json browser_native_webview_reload(Call& call) {
  return json::encode(native_view_reload(call.app));
}

Json browser_native_webview_close(Call& call) {
  return json::encode(native_view_close(call.app));
}

Json content_crawler_launch_browser(Call& call, BrowserLaunchRequest request) {
  // The launch may wait about 40 s for the browser's port: the event loop's turn is
  // released and the call answers from the task.
  return ipc::answer_later(call, [&app = call.app, request] {
    return json::encode(app::run_blocking(app, [request] { return launch_browser_for(request); }));
  });
}

}  // namespace

void register_crawler_commands(ipc::CommandTable& table) {
  using ipc::reads;
  table.bind("content_crawler_list_sources", reads<>(), content_crawler_list_sources);
  table.bind("content_crawler_build_plan", reads<HarvestRequest>("req"),
             content_crawler_build_plan);
  table.bind("content_crawler_start", reads<HarvestRequest>("req"), content_crawler_start);
  table.bind("content_crawler_stop", reads<>(), content_crawler_stop);
  table.bind("content_crawler_get_status", reads<>(), content_crawler_get_status);
  table.bind("content_crawler_get_logs", reads<std::optional<std::uint64_t>>("limit"),
             content_crawler_get_logs);
  table.bind("content_crawler_get_history", reads<>(), content_crawler_get_history);
  table.bind("content_crawler_browser_status", reads<BrowserStatusRequest>("req"),
             content_crawler_browser_status);
  table.bind("browserIsBlankUrl", reads<std::string>("url"), browser_is_blank_url_command);
  table.bind("browserParseWindowFeatures", reads<std::optional<std::string>>("features"),
             browser_parse_window_features);
  table.bind("browserNativeWebviewOpen", reads<std::string, BrowserWebviewBounds>("url", "bounds"),
             browser_native_webview_open);
  table.bind("browserNativeWebviewSetBounds", reads<BrowserWebviewBounds>("bounds"),
             browser_native_webview_set_bounds);
  table.bind("browserNativeWebviewShow", reads<>(), browser_native_webview_show);
  table.bind("browserNativeWebviewHide", reads<>(), browser_native_webview_hide);
  table.bind("browserNativeWebviewReload", reads<>(), browser_native_webview_reload);
  table.bind("browserNativeWebviewClose", reads<>(), browser_native_webview_close);
  table.bind("content_crawler_launch_browser", reads<BrowserLaunchRequest>("req"),
             content_crawler_launch_browser);
}

}  // namespace halcyra::crawler
