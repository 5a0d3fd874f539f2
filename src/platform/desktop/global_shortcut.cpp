#include "platform/desktop/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace halcyra::platform {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::uint32_t modifier_for(const std::string& word) {
  if (word == "CONTROL" || word == "CTRL" || word == "COMMANDORCONTROL" || word == "CMDORCTRL")
    return Shortcut::kControl;
  if (word == "ALT" || word == "OPTION") return Shortcut::kAlt;
  if (word == "SHIFT") return Shortcut::kShift;
  if (word == "SUPER" || word == "META" || word == "COMMAND" || word == "CMD")
    return Shortcut::kSuper;
  return 0;
}

struct NamedKey {
  const char* word;  // upper case
  const char* name;  // canonical
  unsigned long keysym;
};

constexpr NamedKey kNamedKeys[] = {
    {"SPACE", "Space", XK_space},
    {"ENTER", "Enter", XK_Return},
    {"RETURN", "Enter", XK_Return},
    {"TAB", "Tab", XK_Tab},
    {"ESCAPE", "Escape", XK_Escape},
    {"ESC", "Escape", XK_Escape},
    {"BACKSPACE", "Backspace", XK_BackSpace},
    {"DELETE", "Delete", XK_Delete},
    {"DEL", "Delete", XK_Delete},
    {"INSERT", "Insert", XK_Insert},
    {"HOME", "Home", XK_Home},
    {"END", "End", XK_End},
    {"PAGEUP", "PageUp", XK_Page_Up},
    {"PAGEDOWN", "PageDown", XK_Page_Down},
    {"UP", "Up", XK_Up},
    {"ARROWUP", "Up", XK_Up},
    {"DOWN", "Down", XK_Down},
    {"ARROWDOWN", "Down", XK_Down},
    {"LEFT", "Left", XK_Left},
    {"ARROWLEFT", "Left", XK_Left},
    {"RIGHT", "Right", XK_Right},
    {"ARROWRIGHT", "Right", XK_Right},
    {"PRINTSCREEN", "PrintScreen", XK_Print},
    {"PLUS", "Plus", XK_plus},
    {"MINUS", "-", XK_minus},
    {"-", "-", XK_minus},
    {"EQUAL", "=", XK_equal},
    {"=", "=", XK_equal},
    {"COMMA", ",", XK_comma},
    {",", ",", XK_comma},
    {"PERIOD", ".", XK_period},
    {".", ".", XK_period},
    {"SLASH", "/", XK_slash},
    {"/", "/", XK_slash},
    {"SEMICOLON", ";", XK_semicolon},
    {";", ";", XK_semicolon},
    {"QUOTE", "'", XK_apostrophe},
    {"'", "'", XK_apostrophe},
    {"BRACKETLEFT", "[", XK_bracketleft},
    {"[", "[", XK_bracketleft},
    {"BRACKETRIGHT", "]", XK_bracketright},
    {"]", "]", XK_bracketright},
    {"BACKSLASH", "\\", XK_backslash},
    {"\\", "\\", XK_backslash},
    {"BACKQUOTE", "`", XK_grave},
    {"`", "`", XK_grave},
};

// The key a word names, or false.
bool key_for(const std::string& word, Shortcut& out) {
  std::string w = word;
  if (w.size() == 4 && w.rfind("KEY", 0) == 0) w = w.substr(3);
  if (w.size() == 6 && w.rfind("DIGIT", 0) == 0) w = w.substr(5);
  if (w.size() == 1 && w[0] >= 'A' && w[0] <= 'Z') {
    out.key = w;
    out.keysym = XK_a + static_cast<unsigned long>(w[0] - 'A');
    return true;
  }
  if (w.size() == 1 && w[0] >= '0' && w[0] <= '9') {
    out.key = w;
    out.keysym = XK_0 + static_cast<unsigned long>(w[0] - '0');
    return true;
  }
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(w[i]))) return false;
      n = n * 10 + (w[i] - '0');
    }
    if (n < 1 || n > 24) return false;
    out.key = "F" + std::to_string(n);
    out.keysym = XK_F1 + static_cast<unsigned long>(n - 1);
    return true;
  }
  for (const auto& named : kNamedKeys) {
    if (w == named.word) {
      out.key = named.name;
      out.keysym = named.keysym;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  auto add = [&](std::uint32_t bit, const char* word) {
    if (modifiers & bit) (out += word) += '+';
  };
  add(kControl, "Control");
  add(kAlt, "Alt");
  add(kShift, "Shift");
  add(kSuper, "Super");
  return out + key;
}

Shortcut parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  bool has_key = false;
  std::string_view rest = text;
  while (true) {
    std::size_t plus = rest.find('+');
    std::string_view word = trim_blanks(rest.substr(0, plus));
    if (word.empty())
      throw GlobalShortcutError("empty key word in shortcut \"" + std::string(text) + "\"");
    std::string upper_word = upper(word);
    if (std::uint32_t bit = modifier_for(upper_word)) {
      shortcut.modifiers |= bit;
    } else {
      if (has_key)
        throw GlobalShortcutError("shortcut \"" + std::string(text) + "\" names more than one key");
      if (!key_for(upper_word, shortcut))
        throw GlobalShortcutError("unknown key \"" + std::string(word) + "\" in shortcut \"" +
                                  std::string(text) + "\"");
      has_key = true;
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (!has_key) throw GlobalShortcutError("shortcut \"" + std::string(text) + "\" has no key");
  return shortcut;
}

// ---- the X thread -------------------------------------------------------------------

namespace {

// XSetErrorHandler is process-wide; the grab errors of our own requests are caught by
// installing a handler around each grab and restoring the previous one afterwards.
std::atomic<int> g_last_x_error{0};
int record_x_error(Display*, XErrorEvent* event) {
  g_last_x_error = event->error_code;
  return 0;
}

void mark_connection_lost(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

}  // namespace

struct GlobalShortcuts::Impl {
  struct Entry {
    Shortcut shortcut;
    unsigned int keycode = 0;
    unsigned int mask = 0;
    ShortcutHandler handler;
    bool pressed = false;
  };

  std::string display_name;
  std::mutex mutex;  // guards everything below but the display, which only the X thread uses
  std::vector<std::shared_ptr<Entry>> entries;
  std::deque<std::function<void()>> jobs;
  Display* display = nullptr;
  int wake_pipe[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> connection_lost{false};
  bool x_thread_done = false;  // after it, jobs run on the caller's thread
  unsigned int numlock_mask = 0;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      wake();
      thread.join();
    }
    if (display && !connection_lost) XCloseDisplay(display);
    for (int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }

  void wake() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
  }

  // Connects on first use; the X thread starts with the connection.
  void ensure_connected() {
    if (connection_lost) throw GlobalShortcutError("the connection to the X display was lost");
    if (display) return;
    std::string name = display_name;
    if (name.empty()) {
      const char* env = std::getenv("DISPLAY");
      if (!env || !*env)
        throw GlobalShortcutError(
            "global shortcuts need an X display, and none is available (DISPLAY is not set)");
      name = env;
    }
    Display* opened = XOpenDisplay(name.c_str());
    if (!opened) throw GlobalShortcutError("cannot open X display \"" + name + "\"");
    if (::pipe(wake_pipe) != 0) {
      XCloseDisplay(opened);
      throw GlobalShortcutError("cannot create the global-shortcut wake-up pipe");
    }
    XSetIOErrorExitHandler(opened, mark_connection_lost, &connection_lost);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(opened, True, &supported);
    numlock_mask = find_numlock_mask(opened);
    XSelectInput(opened, DefaultRootWindow(opened), KeyPressMask | KeyReleaseMask);
    XFlush(opened);
    display = opened;
    thread = std::thread([this] { run(); });
  }

  static unsigned int find_numlock_mask(Display* d) {
    KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    unsigned int mask = 0;
    if (map && numlock) {
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
          if (map->modifiermap[mod * map->max_keypermod + k] == numlock) mask = 1u << mod;
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
  }

  static unsigned int x_mask(std::uint32_t modifiers) {
    unsigned int mask = 0;
    if (modifiers & Shortcut::kShift) mask |= ShiftMask;
    if (modifiers & Shortcut::kControl) mask |= ControlMask;
    if (modifiers & Shortcut::kAlt) mask |= Mod1Mask;
    if (modifiers & Shortcut::kSuper) mask |= Mod4Mask;
    return mask;
  }

  std::array<unsigned int, 4> lock_variants() const {
    return {0u, static_cast<unsigned int>(LockMask), numlock_mask,
            static_cast<unsigned int>(LockMask) | numlock_mask};
  }

  // Runs work on the X thread and waits for it; its exception passes to the caller.
  template <class F>
  auto on_x_thread(F work) -> decltype(work()) {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    bool inline_run = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (x_thread_done)
        inline_run = true;
      else
        jobs.emplace_back([task] { (*task)(); });
    }
    if (inline_run)
      (*task)();
    else
      wake();
    return result.get();
  }

  // On the X thread. False when another client holds one of the variants.
  bool grab(unsigned int keycode, unsigned int mask) {
    Window root = DefaultRootWindow(display);
    XSync(display, False);
    g_last_x_error = 0;
    auto previous = XSetErrorHandler(record_x_error);
    for (unsigned int variant : lock_variants())
      XGrabKey(display, static_cast<int>(keycode), mask | variant, root, False, GrabModeAsync,
               GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (g_last_x_error == 0) return true;
    ungrab(keycode, mask);
    return false;
  }

  void ungrab(unsigned int keycode, unsigned int mask) {
    Window root = DefaultRootWindow(display);
    auto previous = XSetErrorHandler(record_x_error);
    for (unsigned int variant : lock_variants())
      XUngrabKey(display, static_cast<int>(keycode), mask | variant, root);
    XSync(display, False);
    XSetErrorHandler(previous);
  }

  void run() {
    int x_fd = ConnectionNumber(display);
    while (!stopping && !connection_lost) {
      std::deque<std::function<void()>> pending;
      {
        std::lock_guard<std::mutex> lock(mutex);
        pending.swap(jobs);
      }
      for (auto& job : pending) job();
      while (!connection_lost && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress || event.type == KeyRelease) deliver(event.xkey);
      }
      if (connection_lost) break;
      // Asleep until the server sends, a job or the stop writes the pipe, or the connection
      // drops (a hang-up on its socket): no clock.
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] auto n = ::read(wake_pipe[0], buffer, sizeof buffer);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) connection_lost = true;
    }
    // Jobs that arrive after the end answer with the loss of the connection.
    std::deque<std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lock(mutex);
      x_thread_done = true;
      left.swap(jobs);
    }
    for (auto& job : left) job();
  }

  void deliver(const XKeyEvent& key) {
    const unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    std::shared_ptr<Entry> hit;
    ShortcutState state = key.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : entries) {
        if (entry->keycode == 0 || entry->keycode != key.keycode) continue;
        if (state == ShortcutState::Pressed) {
          if ((key.state & relevant) != entry->mask) continue;
          if (entry->pressed) return;  // the keyboard's repeat of a held key
          entry->pressed = true;
        } else {
          if (!entry->pressed) continue;
          entry->pressed = false;
        }
        hit = entry;
        break;
      }
    }
    if (hit) hit->handler(hit->shortcut, state);
  }
};

GlobalShortcuts::GlobalShortcuts(std::string display_name) : impl_(std::make_unique<Impl>()) {
  impl_->display_name = std::move(display_name);
}

GlobalShortcuts::~GlobalShortcuts() = default;

void GlobalShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  Impl& impl = *impl_;
  auto entry = std::make_shared<Impl::Entry>();
  entry->shortcut = shortcut;
  entry->mask = Impl::x_mask(shortcut.modifiers);
  entry->handler = std::move(handler);
  {
    // The entry is taken before the grab, so a second registration of the same shortcut,
    // even at the same moment, is refused.
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (const auto& other : impl.entries)
      if (other->shortcut == shortcut)
        throw GlobalShortcutError("shortcut " + shortcut.text() + " is already registered");
    impl.ensure_connected();
    impl.entries.push_back(entry);
  }
  std::string failure = impl.on_x_thread([&]() -> std::string {
    if (impl.connection_lost) return "the connection to the X display was lost";
    KeyCode code = XKeysymToKeycode(impl.display, shortcut.keysym);
    if (code == 0) return "key " + shortcut.key + " has no key code on this keyboard";
    if (!impl.grab(code, entry->mask))
      return "shortcut " + shortcut.text() + " is held by another program";
    std::lock_guard<std::mutex> lock(impl.mutex);
    entry->keycode = code;
    return {};
  });
  if (failure.empty()) return;
  std::lock_guard<std::mutex> lock(impl.mutex);
  std::erase(impl.entries, entry);
  throw GlobalShortcutError(failure);
}

void GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  Impl& impl = *impl_;
  std::shared_ptr<Impl::Entry> removed;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    for (auto it = impl.entries.begin(); it != impl.entries.end(); ++it) {
      if ((*it)->shortcut == shortcut) {
        removed = *it;
        impl.entries.erase(it);
        break;
      }
    }
  }
  if (!removed) throw GlobalShortcutError("shortcut " + shortcut.text() + " is not registered");
  if (removed->keycode == 0) return;  // its grab never completed
  impl.on_x_thread([&] {
    if (!impl.connection_lost) impl.ungrab(removed->keycode, removed->mask);
  });
}

bool GlobalShortcuts::is_registered(const Shortcut& shortcut) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& entry : impl_->entries)
    if (entry->shortcut == shortcut) return true;
  return false;
}

}  // namespace halcyra::platform
