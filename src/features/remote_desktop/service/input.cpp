#include "features/remote_desktop/service/input.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "json/json.hpp"
#include "platform/desktop/x_input.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {

std::optional<KeyChoice> map_key(std::string_view key) {
  if (!key.empty()) {
    std::size_t pos = 0;
    const char32_t c = util::decode_utf8(key, pos);
    if (pos == key.size() && !(c == U'\uFFFD' && key != "\uFFFD"))
      return KeyChoice{0, c, true};
  }
  static constexpr std::pair<std::string_view, unsigned long> kNamed[] = {
      {"Enter", XK_Return},      {"Backspace", XK_BackSpace}, {"Tab", XK_Tab},
      {"Escape", XK_Escape},     {"Delete", XK_Delete},       {"Home", XK_Home},
      {"End", XK_End},           {"ArrowLeft", XK_Left},      {"ArrowRight", XK_Right},
      {"ArrowUp", XK_Up},        {"ArrowDown", XK_Down},      {"Shift", XK_Shift_L},
      {"Control", XK_Control_L}, {"Alt", XK_Alt_L},           {"Meta", XK_Super_L},
      {"Spacebar", XK_space},
  };
  for (const auto& [name, keysym] : kNamed)
    if (name == key) return KeyChoice{keysym, 0, false};
  return std::nullopt;
}

namespace {

std::int64_t saturated(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::clamp(std::trunc(value), lo, hi));
}

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::pair<std::int32_t, std::int32_t> map_pointer(double x, double y, const DisplayRect& rect) {
  auto fraction = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  return {to_i32(saturated(fraction(x) * rect.width) + rect.x),
          to_i32(saturated(fraction(y) * rect.height) + rect.y)};
}

namespace {

class X11Synthesizer : public InputSynthesizer {
 public:
  void move_to(std::int32_t x, std::int32_t y) override { synth_.move_to(x, y); }
  void button(Button which, bool down) override {
    synth_.button(which == Button::left     ? platform::PointerButton::left
                  : which == Button::middle ? platform::PointerButton::middle
                                            : platform::PointerButton::right,
                  down);
  }
  void scroll(int notches) override { synth_.scroll(notches); }
  void key(const KeyChoice& key, bool down) override {
    if (key.is_character)
      synth_.character(key.character, down);
    else
      synth_.keysym(key.keysym, down);
  }
  void type_text(const std::string& text) override { synth_.type_text(text); }

 private:
  platform::XInputSynth synth_;
};

}  // namespace

std::unique_ptr<InputSynthesizer> make_x11_synthesizer() {
  return std::make_unique<X11Synthesizer>();
}

InputInjector::InputInjector(app::App& app, SynthesizerFactory factory)
    : app_(app),
      factory_(std::move(factory)),
      last_report_(std::chrono::steady_clock::now() - std::chrono::seconds(30)) {}

InputInjector::~InputInjector() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InputInjector::push(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw util::Error("键鼠队列已关闭");
    queue_.push_back(std::move(command));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_one();
}

void InputInjector::queue_input(const RemoteInputPayload& payload, const DisplayRect& rect) {
  if (rect.width == 0 || rect.height == 0) throw util::Error("屏幕尺寸无效");
  push({false, payload, rect});
}

void InputInjector::input_reset() { push({true, {}, {}}); }

void InputInjector::run() {
  while (true) {
    Command command;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    if (command.reset) {
      synth_.reset();
      continue;
    }
    if (command.payload.action != "move") {
      report(apply(command));
      continue;
    }
    // Only the newest of the moves already waiting reaches the desktop; other commands keep
    // their place after it.
    std::optional<Command> next;
    while (true) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      Command waiting = std::move(queue_.front());
      queue_.pop_front();
      if (waiting.reset) {
        synth_.reset();
      } else if (waiting.payload.action == "move") {
        command = std::move(waiting);
      } else {
        next = std::move(waiting);
        break;
      }
    }
    report(apply(command));
    if (next) report(apply(*next));
  }
  synth_.reset();
}

std::optional<std::string> InputInjector::apply(const Command& command) {
  if (!synth_) {
    try {
      synth_ = factory_();
    } catch (const std::exception& e) {
      return std::string("键鼠不可用: ") + app::failure_text(e) + "。macOS 需要允许辅助功能";
    }
  }
  const RemoteInputPayload& p = command.payload;
  auto attempt = [](const char* prefix, auto&& work) -> std::optional<std::string> {
    try {
      work();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(prefix) + app::failure_text(e);
    }
  };
  if (p.action == "move" || p.action == "down" || p.action == "up") {
    const auto [x, y] = map_pointer(p.x, p.y, command.rect);
    if (auto error = attempt("移动鼠标失败: ", [&] { synth_->move_to(x, y); })) return error;
    if (p.action == "move") return std::nullopt;
    const Button which = p.button == "right"    ? Button::right
                         : p.button == "middle" ? Button::middle
                                                : Button::left;
    return attempt("点击失败: ", [&] { synth_->button(which, p.action == "down"); });
  }
  if (p.action == "wheel") {
    // A delta that is not a number would spoil every later wheel movement: it is left out.
    if (std::isfinite(p.y)) wheel_ += p.y;
    const std::int64_t whole = saturated(wheel_ / 48);
    if (whole == 0) return std::nullopt;
    const int notches = static_cast<int>(std::clamp<std::int64_t>(whole, -8, 8));
    wheel_ -= 48.0 * notches;
    return attempt("滚动失败: ", [&] { synth_->scroll(notches); });
  }
  if (p.action == "text") return attempt("输入文字失败: ", [&] { synth_->type_text(p.text); });
  if (p.action == "down-key" || p.action == "up-key") {
    auto key = map_key(p.key);
    if (!key) return "不支持的按键: " + p.key;
    return attempt("按键失败: ", [&] { synth_->key(*key, p.action == "down-key"); });
  }
  return "不认识的输入: " + p.action;
}

void InputInjector::report(const std::optional<std::string>& error) {
  if (!error) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_report_ < report_gap) return;
  last_report_ = now;
  app_.emit("remote-desktop:error", json::Json(*error));
}

}  // namespace halcyra::remote_desktop
