#include "platform/desktop/clipboard.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/libraries/own_module.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::platform {

namespace {

// An owner that does not answer must not hold the caller up for long.
constexpr std::chrono::milliseconds kReadLimit{3000};

// The display's name; `doing` is "read" or "written".
std::string display_for(const char* doing) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    throw util::Error(std::string("The clipboard cannot be ") + doing +
                      ": there is no X display (DISPLAY is not set)");
  return display;
}

// xclip, when there is a display to run it on; `doing` is "read" or "written".
std::filesystem::path xclip_for(const char* doing) {
  display_for(doing);
  auto xclip = find_on_path("xclip");
  if (!xclip)
    throw util::Error(std::string("The clipboard cannot be ") + doing + ": xclip is not installed");
  return *xclip;
}

// Runs xclip on the CLIPBOARD selection; answers its output when it succeeded.
std::optional<std::string> run_xclip(const std::string& target) {
  const char* display = std::getenv("DISPLAY");
  auto xclip = xclip_for("read");
  ChildOptions options;
  options.argv = {xclip.string(), "-selection", "clipboard", "-o", "-t", target};
  ChildResult result;
  try {
    result = run_child_to_end(options, std::nullopt, kReadLimit);
  } catch (const std::system_error& failure) {
    throw util::Error(std::string("The clipboard cannot be read: ") + failure.what());
  }
  if (result.exit_code == 0 && !result.timed_out) return std::move(result.stdout_bytes);
  if (result.stderr_bytes.find("Can't open display") != std::string::npos)
    throw util::Error("The clipboard cannot be read: the X display " + std::string(display) +
                      " does not answer");
  return std::nullopt;
}

bool offers(const std::vector<std::string>& targets, const std::string& target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// "file:///a/b%20c" and "file://localhost/a" give the local path; other URIs none.
std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.substr(0, 9) == "localhost") uri.remove_prefix(9);
  if (uri.empty() || uri.front() != '/') return std::nullopt;  // another machine's file
  std::string path = util::percent_decode(uri);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// What one offer of ours serves: its targets' names as atoms, with their bytes.
struct Offer {
  Window window = None;
  Time time = CurrentTime;  // when the clipboard was taken
  Atom clipboard = None;
  Atom targets = None;
  Atom timestamp = None;
  std::vector<std::pair<Atom, std::string>> contents;
};

// Answers one request for the clipboard: the list of targets, the time it was taken, or one
// target's bytes; anything else is refused. A requestor that vanished meanwhile costs only
// its own answer.
void answer(X11Connection& connection, const Offer& offer, const XSelectionRequestEvent& request) {
  Display* display = connection.display();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients of the old convention name no property: the target's name serves as one.
  Atom property = request.property == None ? request.target : request.property;
  try {
    connection.checked("The clipboard request cannot be answered", [&] {
      if (request.selection == offer.clipboard && request.owner == offer.window) {
        if (request.target == offer.targets) {
          std::vector<long> atoms{static_cast<long>(offer.targets),
                                  static_cast<long>(offer.timestamp)};
          for (const auto& content : offer.contents)
            atoms.push_back(static_cast<long>(content.first));
          HALCYRA_X(XChangeProperty)
          (display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
          reply.property = property;
        } else if (request.target == offer.timestamp) {
          long time = static_cast<long>(offer.time);
          HALCYRA_X(XChangeProperty)
          (display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(&time), 1);
          reply.property = property;
        } else {
          for (const auto& [atom, bytes] : offer.contents) {
            if (atom != request.target) continue;
            HALCYRA_X(XChangeProperty)
            (display, request.requestor, property, atom, 8, PropModeReplace,
             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            reply.property = property;
            break;
          }
        }
      }
      HALCYRA_X(XSendEvent)(display, request.requestor, False, NoEventMask,
                            reinterpret_cast<XEvent*>(&reply));
    });
  } catch (const util::Error&) {
  }
}

// Serves the offer until another owner takes the clipboard or the server goes away; the
// connection (and the offer's window with it) closes at the end.
void serve(std::unique_ptr<X11Connection> connection, Offer offer) {
  Display* display = connection->display();
  while (!connection->lost()) {
    while (!connection->lost() && HALCYRA_X(XPending)(display) > 0) {
      XEvent event{};
      HALCYRA_X(XNextEvent)(display, &event);
      if (event.type == SelectionClear && event.xselectionclear.window == offer.window &&
          event.xselectionclear.selection == offer.clipboard)
        return;
      if (event.type == SelectionRequest) answer(*connection, offer, event.xselectionrequest);
    }
    if (connection->lost()) break;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    ::poll(&wait, 1, -1);
  }
}

// Waits (up to the read limit) for an event that `wanted` accepts.
bool wait_for_event(X11Connection& connection, XEvent& event,
                    const std::function<bool(const XEvent&)>& wanted) {
  Display* display = connection.display();
  const auto until = std::chrono::steady_clock::now() + kReadLimit;
  while (!connection.lost()) {
    while (!connection.lost() && HALCYRA_X(XPending)(display) > 0) {
      HALCYRA_X(XNextEvent)(display, &event);
      if (wanted(event)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(left.count()));
  }
  return false;
}

// Takes the clipboard for these targets on a connection of its own; throws util::Error with
// a clear text when the display does not answer, refuses, or a target is too large for it.
std::pair<std::unique_ptr<X11Connection>, Offer> take_clipboard(
    const std::vector<std::pair<std::string, std::string>>& contents) {
  std::string name = display_for("written");
  const std::string failure = "The clipboard cannot be written";
  std::unique_ptr<X11Connection> connection;
  try {
    connection = std::make_unique<X11Connection>();
  } catch (const util::Error&) {
    throw util::Error(failure + ": the X display " + name + " does not answer");
  }
  Display* display = connection->display();
  // Each target goes out whole, in one property: past the server's request size it cannot.
  long words = HALCYRA_X(XExtendedMaxRequestSize)(display);
  if (words == 0) words = HALCYRA_X(XMaxRequestSize)(display);
  const std::size_t largest = static_cast<std::size_t>(words) * 4 - 1024;
  Offer offer;
  offer.clipboard = HALCYRA_X(XInternAtom)(display, "CLIPBOARD", False);
  offer.targets = HALCYRA_X(XInternAtom)(display, "TARGETS", False);
  offer.timestamp = HALCYRA_X(XInternAtom)(display, "TIMESTAMP", False);
  for (const auto& [target, bytes] : contents) {
    if (bytes.size() > largest)
      throw util::Error(failure + ": " + target + " is too large for the X server");
    offer.contents.emplace_back(HALCYRA_X(XInternAtom)(display, target.c_str(), False), bytes);
  }
  // The clipboard is taken at a real server time (not CurrentTime): the time of an empty
  // change of a property of our own window.
  Atom stamp = HALCYRA_X(XInternAtom)(display, "HALCYRA_CLIPBOARD_TIME", False);
  connection->checked(failure, [&] {
    offer.window = HALCYRA_X(XCreateSimpleWindow)(display, connection->root(), 0, 0, 1, 1, 0, 0, 0);
    HALCYRA_X(XSelectInput)(display, offer.window, PropertyChangeMask);
    HALCYRA_X(XChangeProperty)
    (display, offer.window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  });
  XEvent event{};
  if (!wait_for_event(*connection, event, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == offer.window &&
               e.xproperty.atom == stamp;
      }))
    throw util::Error(failure + ": the X display " + name + " does not answer");
  offer.time = event.xproperty.time;
  Window owner = None;
  connection->checked(failure, [&] {
    HALCYRA_X(XSetSelectionOwner)(display, offer.clipboard, offer.window, offer.time);
    owner = HALCYRA_X(XGetSelectionOwner)(display, offer.clipboard);
  });
  if (owner != offer.window)
    throw util::Error(failure + ": the X display " + name + " kept another owner");
  return {std::move(connection), std::move(offer)};
}

// Takes the clipboard for these targets and leaves a thread of this process serving them.
void offer_clipboard(const std::vector<std::pair<std::string, std::string>>& contents) {
  auto [connection, offer] = take_clipboard(contents);
  std::thread(serve, std::move(connection), std::move(offer)).detach();
}

}  // namespace

std::vector<std::string> clipboard_targets() {
  std::vector<std::string> out;
  auto text = run_xclip("TARGETS");
  if (!text) return out;
  for (auto line : util::split(*text, '\n')) {
    auto name = util::trim_unicode(line);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> read_clipboard_target(const std::string& target) {
  return run_xclip(target);
}

std::vector<std::string> clipboard_file_list() { return clipboard_file_list(clipboard_targets()); }

std::vector<std::string> clipboard_file_list(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  auto add = [&out](std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (offers(targets, "text/uri-list")) {
    if (auto list = run_xclip("text/uri-list")) {
      for (auto line : util::split(*list, '\n')) {
        auto uri = util::trim_unicode(line);
        if (uri.empty() || uri.front() == '#') continue;
        if (auto path = local_path_of_uri(uri)) add(std::move(*path));
      }
    }
  }
  // GNOME file managers: a first line "copy" or "cut", then one URI a line.
  if (offers(targets, "x-special/gnome-copied-files")) {
    if (auto list = run_xclip("x-special/gnome-copied-files")) {
      for (auto line : util::split(*list, '\n')) {
        auto uri = util::trim_unicode(line);
        if (auto path = local_path_of_uri(uri)) add(std::move(*path));
      }
    }
  }
  return out;
}

std::optional<std::string> clipboard_png() { return clipboard_png(clipboard_targets()); }

std::optional<std::string> clipboard_png(const std::vector<std::string>& targets) {
  if (!offers(targets, "image/png")) return std::nullopt;
  auto bytes = run_xclip("image/png");
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> clipboard_text() {
  // Some owners (xclip among them) answer any target with their one content, so what they
  // offer decides. TARGETS and the usual text target are asked for at the same time: one
  // round trip's wait instead of two.
  auto offered = std::async(std::launch::async, [] { return clipboard_targets(); });
  auto utf8 = run_xclip("UTF8_STRING");
  auto targets = offered.get();
  if (utf8 && offers(targets, "UTF8_STRING")) return utf8;
  if (offers(targets, "text/plain;charset=utf-8")) return run_xclip("text/plain;charset=utf-8");
  return std::nullopt;
}

std::optional<std::string> clipboard_text(const std::vector<std::string>& targets) {
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    if (!offers(targets, target)) continue;
    if (auto text = run_xclip(target)) return text;
  }
  return std::nullopt;
}

void serve_clipboard(const std::vector<std::pair<std::string, std::string>>& contents,
                     const std::function<void()>& taken) {
  auto [connection, offer] = take_clipboard(contents);
  taken();
  serve(std::move(connection), std::move(offer));
}

void write_clipboard(const std::string& target, const std::string& bytes) {
  const std::string failure = "The clipboard cannot be written";
  std::string display = display_for("written");
  // The copy is served by a program of our own that outlives the call and the back end, as
  // another program's copy does, and answers only the target it lists (xclip answers every
  // request with its one content, so a program asking for a picture got text).
  auto server = find_own_program("halcyra-clipboard", HALCYRA_CLIPBOARD_BUILD_DIR);
  if (!server) throw util::Error(failure + ": halcyra-clipboard is not installed beside the program");
  ChildOptions options;
  options.argv = {server->string(), target};
  // Handed to the desktop: what it serves stays on the clipboard after the back end's end.
  options.contain = false;
  ChildResult result;
  try {
    result = run_child_to_end(options, bytes, kReadLimit);
  } catch (const std::system_error& e) {
    throw util::Error(failure + ": " + e.what());
  }
  if (result.timed_out)
    throw util::Error(failure + ": the X display " + display + " did not answer within " +
                      std::to_string(kReadLimit.count() / 1000) + " s");
  if (result.exit_code != 0) {
    std::string text(util::trim_unicode(result.stdout_bytes));
    throw util::Error(text.empty() ? failure + ": halcyra-clipboard exited with code " +
                                         std::to_string(result.exit_code)
                                   : text);
  }
}

}  // namespace halcyra::platform

namespace halcyra::platform {

void write_clipboard_files(const std::vector<std::string>& paths) {
  std::string uri_list, gnome = "copy";
  for (const auto& path : paths) {
    std::string uri = "file://" + util::percent_encode(path, true);
    uri_list += uri + "\r\n";
    gnome += "\n" + uri;
  }
  offer_clipboard({{"text/uri-list", uri_list}, {"x-special/gnome-copied-files", gnome}});
}

}  // namespace halcyra::platform
