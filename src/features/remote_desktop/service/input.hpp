// The viewer's pointer and keyboard on the host's desktop. Requests are queued and one input
// thread applies them in order, injecting only the newest of a run of pointer moves; its
// failures reach the host's own front end as "remote-desktop:error", at most one every
// 3 seconds. A reset (the end of a session) releases every key and button left held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "features/remote_desktop/protocol/message.hpp"
#include "features/remote_desktop/service/capture.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

enum class Button { left, middle, right };

// A key as the desktop gets it: a named key by its X keysym, or a character typed as itself.
struct KeyChoice {
  unsigned long keysym = 0;  // when not a character
  char32_t character = 0;
  bool is_character = false;
  friend bool operator==(const KeyChoice&, const KeyChoice&) = default;
};

// The key for a viewer's key name: one Unicode character as itself, else the names of the
// fixed table ("Enter", "ArrowLeft", "Spacebar", ...); none for any other name.
std::optional<KeyChoice> map_key(std::string_view key);
// The desktop position of a pointer given as fractions of the display's picture.
std::pair<std::int32_t, std::int32_t> map_pointer(double x, double y, const DisplayRect& rect);

// What injects the events: XTest on the desktop, or a recorder in tests. Each operation
// throws util::Error; destroying it releases what it holds pressed.
class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  virtual void move_to(std::int32_t x, std::int32_t y) = 0;
  virtual void button(Button which, bool down) = 0;
  virtual void scroll(int notches) = 0;  // positive: down, toward the user
  virtual void key(const KeyChoice& key, bool down) = 0;
  virtual void type_text(const std::string& text) = 0;
};
using SynthesizerFactory = std::function<std::unique_ptr<InputSynthesizer>()>;
std::unique_ptr<InputSynthesizer> make_x11_synthesizer();

class InputInjector {
 public:
  explicit InputInjector(app::App& app, SynthesizerFactory factory = make_x11_synthesizer);
  ~InputInjector();

  // Queues one input with the rectangle of the display it points into; returns at once.
  // Throws util::Error "屏幕尺寸无效" for an empty rectangle, "键鼠队列已关闭" once closed.
  void queue_input(const RemoteInputPayload& payload, const DisplayRect& rect);
  // Drops the synthesizer, releasing held keys and buttons.
  void input_reset();

  std::chrono::milliseconds report_gap{3000};

 private:
  struct Command {
    bool reset = false;
    RemoteInputPayload payload;
    DisplayRect rect;
  };
  void push(Command command);
  void run();
  std::optional<std::string> apply(const Command& command);
  void report(const std::optional<std::string>& error);

  app::App& app_;
  SynthesizerFactory factory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Command> queue_;
  bool closed_ = false;
  std::thread thread_;  // started with the first command
  // The input thread's own: no lock.
  std::unique_ptr<InputSynthesizer> synth_;
  double wheel_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace halcyra::remote_desktop
