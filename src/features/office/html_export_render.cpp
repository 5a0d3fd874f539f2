#include "features/office/html_export_render.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <system_error>
#include <stop_token>
#include <vector>

#include "app/out_of_memory.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "features/browser_cdp/session.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest one DevTools call of a render may wait for its reply.
constexpr std::chrono::milliseconds kCallLimit{30000};
// How long the page is given to load what it refers to (pictures, fonts) before it is printed
// as it is then, as a user's print would.
constexpr int kSettleMillis = 15000;
// The PDF comes over the link in pieces of this size.
constexpr int kStreamPiece = 1 << 20;
// The most of a printed PDF held: the browser streams what a page makes of itself, and a page
// can make itself endless.
constexpr std::size_t kMostPrintedBytes = std::size_t{512} << 20;

// Resolves once the page and its fonts have loaded, or after the settling time.
constexpr const char* kSettled = R"JS(new Promise(done => {
  const fonts = () => (document.fonts ? document.fonts.ready : Promise.resolve())
      .then(() => done(true), () => done(true));
  if (document.readyState === 'complete') fonts();
  else window.addEventListener('load', fonts, { once: true });
  setTimeout(() => done(false), SETTLE);
}))JS";

struct OutOfTime {};

// The page's own time before it is printed: its timers and fetches run in virtual time for this
// budget (virtual time runs ahead at once while the page is idle and stands still while a fetch
// is pending), as a print of the page 15 s after its load would show it.
constexpr int kVirtualTimeBudgetMillis = 15000;
// The real time the load's wait and that budget may take together at most (a fetch that never
// ends holds virtual time); the page is then printed as it is.
constexpr std::chrono::milliseconds kVirtualTimeWait{30000};


// The page's file in the run folder, loaded as a file page so that the pictures, styles and
// fonts it names by file:// URL are drawn.
constexpr const char* kPageFile = "page.html";
// What the page's rule goes by: the tab's frame, and whether its one document (the page) has
// been let through.
struct LocalFiles {
  std::string frame;
  bool page_loaded = false;
};

// Whether a paused request for a local file may go on: the page itself, once, as the tab's
// document, and the pictures, styles and fonts it names. Any other local file (a document in a
// frame or a later navigation, a script, a script's fetch, a media file) is refused, so a page
// can neither show nor read a private file.
bool may_load(const json::Json& params, LocalFiles& files) {
  const std::string type = params.value("resourceType", std::string());
  if (type == "Image" || type == "Stylesheet" || type == "Font") return true;
  if (type != "Document" || files.page_loaded || params.value("frameId", json::Json()) != files.frame)
    return false;
  files.page_loaded = true;
  return true;
}

// Every request for a local file is paused for may_load's answer.
void answer_paused(browser_cdp::CdpSession& page, const json::Json& event, LocalFiles& files) {
  auto method = event.find("method");
  if (method == event.end() || *method != "Fetch.requestPaused") return;
  const json::Json params = event.value("params", json::Json::object());
  auto id = params.find("requestId");
  if (id == params.end() || !id->is_string()) return;
  if (may_load(params, files))
    page.send("Fetch.continueRequest", json::Json{{"requestId", *id}});
  else
    page.send("Fetch.failRequest", json::Json{{"requestId", *id}, {"errorReason", "AccessDenied"}});
}

// The HTML written as the run's page and loaded, local files answered by may_load, then the
// wait for what it loads.
void show_html(browser_cdp::CdpSession& page, const platform::ChildRunFolder& run,
               std::string_view html, Clock::time_point deadline, const std::stop_token& stop) {
  json::Json tree = page.call("Page.getFrameTree", json::Json::object());
  json::Json::json_pointer frame("/frameTree/frame/id");
  if (!tree.contains(frame) || !tree.at(frame).is_string())
    throw util::Error("浏览器没有返回页面的框架");
  auto files = std::make_shared<LocalFiles>();
  files->frame = tree.at(frame).get<std::string>();
  const fs::path file = run.path() / kPageFile;
  util::write_file(file, html, true);
  // A document coming (its navigation, its script context) is told by an event, read during a
  // call or a pump alike: the wait below wakes on it.
  auto document_came = std::make_shared<bool>(false);
  auto budget_spent = std::make_shared<bool>(false);
  page.on_event = [files, document_came, budget_spent](browser_cdp::CdpSession& session,
                                                       const json::Json& event) {
    answer_paused(session, event, *files);
    auto method = event.find("method");
    if (method == event.end()) return;
    if (*method == "Page.frameNavigated" || *method == "Runtime.executionContextCreated")
      *document_came = true;
    else if (*method == "Emulation.virtualTimeBudgetExpired")
      *budget_spent = true;
  };
  page.call("Fetch.enable", json::Json{{"patterns", json::Json::array({json::Json{
                                                        {"urlPattern", "file://*"}}})}});
  json::Json navigated = page.call(
      "Page.navigate", json::Json{{"url", "file://" + util::percent_encode(file.native(), true)}});
  if (auto error = navigated.find("errorText"); error != navigated.end() && error->is_string() &&
                                                !error->get_ref<const std::string&>().empty())
    throw util::Error("浏览器无法打开导出页面：" + error->get<std::string>());
  // The navigation has begun; the script below runs once the page's own document is there.
  for (;;) {
    if (Clock::now() >= deadline) throw OutOfTime{};
    *document_came = false;
    json::Json here;
    try {
      here = page.evaluate("location.protocol");
    } catch (const util::Error&) {
      // The old document went while it was asked; a stop or a browser gone ends the wait.
      if (stop.stop_requested() || (page.pipe && page.pipe->closed())) throw;
    }
    // The page's own document, or whatever the page itself went on to (a script's navigation
    // elsewhere): printed as it is then, as before.
    if (here.is_string() && here != "about:") break;
    // Asked again once the browser tells of a document, not after a fixed pause.
    while (!*document_came) {
      if (!page.pump(deadline, {}, stop)) {
        if (stop.stop_requested()) throw util::Error("export stopped");
        throw OutOfTime{};
      }
    }
  }
  // The load's wait and the virtual time share one real-time cap: a picture that never comes
  // holds the page at most that long.
  Clock::time_point given_up = Clock::now() + kVirtualTimeWait;
  if (given_up > deadline) given_up = deadline;
  std::string settle = kSettled;
  settle.replace(settle.find("SETTLE"), 6, std::to_string(kSettleMillis));
  page.evaluate(settle);
  // Then the page's scripts and what they load are given their time: the budget's end is told
  // by an event, read while the paused requests are answered.
  page.call("Emulation.setVirtualTimePolicy",
            json::Json{{"policy", "pauseIfNetworkFetchesPending"},
                       {"budget", kVirtualTimeBudgetMillis}});
  while (!*budget_spent && Clock::now() < given_up) {
    if (!page.pump(given_up, {}, stop) && stop.stop_requested())
      throw util::Error("export stopped");
  }
  if (*budget_spent) return;
  // The cap passed with a fetch still pending, which holds virtual time and with it the page's
  // drawing (a print would wait on it): what still loads is given up first, which lets virtual
  // time go, and then it runs on as real time does, so the page is printed as it shows now.
  page.call("Page.stopLoading", json::Json::object());
  page.call("Emulation.setVirtualTimePolicy", json::Json{{"policy", "advance"}});
}

std::string text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw util::Error("浏览器的回答缺少 " + std::string(key));
  return it->get<std::string>();
}

std::string print_pdf(browser_cdp::CdpSession& page, Clock::time_point deadline) {
  json::Json printed = page.call("Page.printToPDF", json::Json{{"printBackground", true},
                                                             {"preferCSSPageSize", true},
                                                             {"displayHeaderFooter", false},
                                                             {"transferMode", "ReturnAsStream"}});
  const std::string stream = text_member(printed, "stream");
  std::string pdf;
  for (;;) {
    if (Clock::now() >= deadline) throw OutOfTime{};
    json::Json piece = page.call("IO.read", json::Json{{"handle", stream}, {"size", kStreamPiece}});
    std::string data = text_member(piece, "data");
    auto encoded = piece.find("base64Encoded");
    pdf += encoded != piece.end() && encoded->is_boolean() && encoded->get<bool>()
               ? util::base64_decode(data)
               : data;
    if (pdf.size() > kMostPrintedBytes)
      throw util::Error("打印出的 PDF 超过 " + std::to_string(kMostPrintedBytes >> 20) + " MiB 的上限");
    auto eof = piece.find("eof");
    if (eof != piece.end() && eof->is_boolean() && eof->get<bool>()) break;
  }
  page.call("IO.close", json::Json{{"handle", stream}});
  return pdf;
}

std::string capture_png(browser_cdp::CdpSession& page) {
  json::Json shot = page.call("Page.captureScreenshot", json::Json{{"format", "png"}});
  return util::base64_decode(text_member(shot, "data"));
}

}  // namespace

std::vector<std::string> export_browser_argv(const fs::path& browser, const fs::path& profile,
                                            bool as_root) {
  std::vector<std::string> argv = {browser.string(), "--headless=new", "--disable-gpu"};
  // The sandbox stays on unless the program runs as root, where Chromium refuses to start
  // with it.
  if (as_root) argv.emplace_back("--no-sandbox");
  for (const char* s : {"--disable-software-rasterizer", "--hide-scrollbars",
                        "--disable-extensions", "--disable-background-networking",
                        "--disable-sync", "--no-first-run", "--no-default-browser-check",
                        "--disable-dev-shm-usage", "--disable-breakpad",
                        "--disable-crash-reporter", "--disable-component-update",
                        "--disable-features=TranslateUI,MediaRouter,OptimizationHints,"
                        "ChromeWhatsNewUI",
                        browser_cdp::kPipeArgument})
    argv.emplace_back(s);
  argv.push_back("--user-data-dir=" + profile.string());
  argv.emplace_back("about:blank");
  return argv;
}

HtmlRender render_html(const fs::path& browser, const platform::ChildRunFolder& run,
                       std::string_view html, HtmlRenderKind kind,
                       std::chrono::milliseconds time_limit, const app::ExitStop& stop) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  HtmlRender render;
  platform::ChildOptions options;
  options.group = platform::ChildOptions::Group::NewSession;
  try {
    options.argv = export_browser_argv(browser, run.profile(), ::geteuid() == 0);
    run.give_settings(options);
  } catch (const util::FileError& e) {
    render.error = std::string("创建临时目录失败：") + e.what();
    return render;
  }
  std::optional<browser_cdp::PipedBrowser> started;
  try {
    started.emplace(browser_cdp::start_piped_browser(std::move(options)));
  } catch (const std::system_error& e) {
    render.start_error = util::os_error_text(e.code());
    return render;
  }
  // Its output is read on from the start, so the browser never waits on a full pipe, and what
  // it said is at hand if it stops before it answers.
  platform::OutputDrain drain(started->child, browser_cdp::kMostBrowserOutput,
                              platform::OutputDrain::kOutputReasons);
  // Every call waits at most kCallLimit, or what is left of the run when that is less: a call
  // that runs out of time then has run out of the run's.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const browser_cdp::CallBounds bounds{
      stop.token, std::clamp(left, std::chrono::milliseconds(1), kCallLimit)};
  try {
    browser_cdp::BrowserTab tab;
    try {
      tab.id = browser_cdp::pipe_new_tab(*started->pipe, "about:blank", bounds);
    } catch (const util::Error&) {
      if (stop.token.stop_requested() || !started->pipe->closed()) throw;
      throw util::Error(browser_cdp::piped_browser_end_text(started->child, drain, deadline));
    }
    auto page = browser_cdp::CdpSession::attach(started->pipe, tab, true, bounds);
    if (kind == HtmlRenderKind::Png)
      page->call("Emulation.setDeviceMetricsOverride",
                 json::Json{{"width", kRenderWidth}, {"height", kRenderHeight},
                            {"deviceScaleFactor", 1}, {"mobile", false}});
    show_html(*page, run, html, deadline, stop.token);
    if (Clock::now() >= deadline) throw OutOfTime{};
    render.bytes = kind == HtmlRenderKind::Pdf ? print_pdf(*page, deadline) : capture_png(*page);
  } catch (const OutOfTime&) {
    render.timed_out = true;
  } catch (const std::exception& e) {
    if (stop.token.stop_requested())
      render.stopped = true;
    else if (Clock::now() >= deadline ||
             (dynamic_cast<const browser_cdp::CdpCallTimeout*>(&e) && bounds.limit < kCallLimit))
      render.timed_out = true;
    else if (started->pipe->closed() && !std::string_view(app::failure_text(e)).starts_with("浏览器"))
      // The browser went in the middle of the render: its own reason, not the pipe's end.
      render.error = std::string(app::failure_text(e)) + "\n" +
                     browser_cdp::piped_browser_end_text(started->child, drain, deadline);
    else if (dynamic_cast<const browser_cdp::CdpCallTimeout*>(&e) && !started->pipe->closed())
      // A browser that stopped answering: told with what it said (often why, before it hung).
      render.error = std::string(app::failure_text(e)) + browser_cdp::kTimedOutEnded +
                     browser_cdp::hung_browser_output_text(started->child, drain);
    else
      render.error = app::failure_text(e);
  }
  if (render.timed_out && !started->pipe->closed())
    render.browser_said = browser_cdp::hung_browser_output_text(started->child, drain);
  // The browser's whole tree ends before its run's folder goes.
  started->child.kill_tree();
  started->pipe->close();
  drain.discard();
  return render;
}

}  // namespace halcyra::office
