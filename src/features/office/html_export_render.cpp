#include "features/office/html_export_render.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "platform/process/child_process.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a browser prints on its error output once its DevTools server listens.
constexpr std::string_view kListening = "DevTools listening on ws://";
// The most of the browser's error output kept while its DevTools line is looked for.
constexpr std::size_t kMostSaid = 64 * 1024;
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

struct Stopped {};
struct OutOfTime {};

std::vector<std::string> browser_argv(const fs::path& browser, const fs::path& profile) {
  std::vector<std::string> argv = {browser.string(), "--headless=new", "--disable-gpu"};
  // The sandbox stays on unless the program runs as root, where Chromium refuses to start
  // with it.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  for (const char* s : {"--disable-software-rasterizer", "--hide-scrollbars",
                        "--disable-extensions", "--disable-background-networking",
                        "--disable-sync", "--no-first-run", "--no-default-browser-check",
                        "--disable-dev-shm-usage", "--disable-breakpad",
                        "--disable-crash-reporter", "--disable-component-update",
                        "--disable-features=TranslateUI,MediaRouter,OptimizationHints,"
                        "ChromeWhatsNewUI",
                        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"})
    argv.emplace_back(s);
  argv.push_back("--user-data-dir=" + profile.string());
  argv.emplace_back("about:blank");
  return argv;
}

// The port of the DevTools line ("DevTools listening on ws://127.0.0.1:PORT/devtools/…") once
// it is in the text, else none.
std::optional<std::uint16_t> listening_port(const std::string& said) {
  std::size_t at = said.find(kListening);
  if (at == std::string::npos) return std::nullopt;
  std::size_t slash = said.find('/', at + kListening.size());
  if (slash == std::string::npos) return std::nullopt;
  std::size_t colon = said.rfind(':', slash);
  if (colon == std::string::npos || colon < at) return std::nullopt;
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < slash; ++i) {
    if (said[i] < '0' || said[i] > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(said[i] - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Reads the browser's error output until its DevTools line, the browser's end, the deadline or
// the stop, woken by each (no interval). Answers the port, none when the browser ended first.
std::optional<std::uint16_t> await_devtools_port(platform::ChildProcess& child, std::string& said,
                                                 Clock::time_point deadline, int stop_fd) {
  for (;;) {
    if (auto port = listening_port(said)) return port;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw OutOfTime{};
    pollfd waits[2] = {{child.stderr_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(waits, stop_fd >= 0 ? 2 : 1,
                       static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR)
      throw util::Error("等待浏览器失败: " + util::os_error_text(errno));
    if (stop_fd >= 0 && (waits[1].revents & POLLIN)) throw Stopped{};
    if (ready <= 0 || waits[0].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(child.stderr_fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.size() > kMostSaid) said.erase(0, said.size() - kMostSaid);
  }
}

// The page's document replaced by the HTML, then the wait for what it loads.
void show_html(browser_cdp::CdpSession& page, std::string_view html) {
  json::Json tree = page.call("Page.getFrameTree", json::Json::object());
  json::Json::json_pointer id("/frameTree/frame/id");
  if (!tree.contains(id) || !tree.at(id).is_string())
    throw util::Error("浏览器没有返回页面的框架");
  page.call("Page.setDocumentContent",
            json::Json{{"frameId", tree.at(id)}, {"html", std::string(html)}});
  std::string settle = kSettled;
  settle.replace(settle.find("SETTLE"), 6, std::to_string(kSettleMillis));
  page.evaluate(settle);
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

HtmlRender render_html(const fs::path& browser, const fs::path& run, std::string_view html,
                       HtmlRenderKind kind, std::chrono::milliseconds time_limit,
                       const app::ExitStop& stop) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  HtmlRender render;
  const fs::path profile = run / "profile";
  const fs::path temporary = run / "tmp";
  if (::mkdir(temporary.c_str(), 0700) != 0 && errno != EEXIST) {
    render.error = "创建临时目录失败：" + util::os_error_text(errno);
    return render;
  }
  platform::ChildOptions options;
  options.argv = browser_argv(browser, profile);
  options.group = platform::ChildOptions::Group::NewSession;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    options.env.emplace_back(name, util::path_text(temporary));
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    render.start_error = util::os_error_text(e.code());
    return render;
  }
  std::string said;
  std::unique_ptr<platform::OutputDrain> drain;
  try {
    auto port = await_devtools_port(*child, said, deadline, stop.fd);
    if (!port) throw util::Error("浏览器在调试通道就绪前退出: " + util::to_valid_utf8(said));
    // The rest of its output is read on, so the browser never waits on a full pipe.
    drain = std::make_unique<platform::OutputDrain>(*child, kMostSaid);
    auto http = std::make_shared<browser_cdp::DevtoolsHttp>();
    const std::string base = browser_cdp::cdp_base_url(*port);
    browser_cdp::BrowserTab tab = browser_cdp::cdp_new_tab(*http, base, "about:blank");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    browser_cdp::CallBounds bounds{stop.token, std::clamp(left, std::chrono::milliseconds(1),
                                                          kCallLimit)};
    auto page = browser_cdp::CdpSession::connect(base, tab, http, true, bounds);
    if (kind == HtmlRenderKind::Png)
      page->call("Emulation.setDeviceMetricsOverride",
                 json::Json{{"width", kRenderWidth}, {"height", kRenderHeight},
                            {"deviceScaleFactor", 1}, {"mobile", false}});
    show_html(*page, html);
    if (Clock::now() >= deadline) throw OutOfTime{};
    render.bytes = kind == HtmlRenderKind::Pdf ? print_pdf(*page, deadline) : capture_png(*page);
  } catch (const Stopped&) {
    render.stopped = true;
  } catch (const OutOfTime&) {
    render.timed_out = true;
  } catch (const std::exception& e) {
    if (stop.token.stop_requested())
      render.stopped = true;
    else if (Clock::now() >= deadline)
      render.timed_out = true;
    else
      render.error = e.what();
  }
  // The browser's whole tree ends before its run's folder goes.
  child->kill_tree();
  if (drain) drain->discard();
  return render;
}

}  // namespace halcyra::office
