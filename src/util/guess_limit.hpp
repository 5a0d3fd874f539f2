// Wrong guesses of a secret (a PIN, a password) counted per source address and over all
// sources together: a few are free, then each further one waits twice as long as the one
// before, so a short secret can be tried through neither from one address nor from many (one
// machine may hold thousands of loopback or IPv6 addresses).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace halcyra::util {

class GuessLimit {
 public:
  enum class Verdict { kRight, kWrong, kWait };

  // After `free_attempts` wrong guesses the next one waits `first_wait`, each further one
  // twice as long as the one before, at most `longest_wait`.
  struct Rule {
    int free_attempts = 5;
    std::chrono::milliseconds first_wait{1'000};
    std::chrono::milliseconds longest_wait{std::chrono::hours(1)};
  };

  // The count over all sources is forgotten after `forget_all` without a wrong guess, and by a
  // right one.
  GuessLimit(Rule per_source, Rule all_sources,
             std::chrono::milliseconds forget_all = std::chrono::hours(1))
      : per_source_(per_source), all_sources_(all_sources), forget_all_(forget_all) {}

  // Judges a guess from source under one lock, so that guesses arriving at once cannot slip
  // past the bound together: kWait while the source or everyone waits (whatever was guessed),
  // else the guess's verdict, a wrong one counted. `right` none: nothing was offered, which
  // is wrong but counts as no guess.
  Verdict attempt(const std::string& source, std::optional<bool> right) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    auto found = entries_.find(source);
    if (now < all_.wait_until || (found != entries_.end() && now < found->second.wait_until))
      return Verdict::kWait;
    if (!right) return Verdict::kWrong;
    if (*right) {
      entries_.erase(source);
      all_ = Entry{};
      return Verdict::kRight;
    }
    if (entries_.size() >= kMaxSources)
      std::erase_if(entries_, [&](const auto& entry) { return entry.second.wait_until <= now; });
    if (now - all_.last_failure > forget_all_) all_ = Entry{};
    count_failure(entries_[source], per_source_, now);
    count_failure(all_, all_sources_, now);
    return Verdict::kWrong;
  }

  // Settings changed after construction (tests shorten the waits).
  void set_rules(Rule per_source, Rule all_sources) {
    std::lock_guard<std::mutex> lock(mutex_);
    per_source_ = per_source;
    all_sources_ = all_sources;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSources = 4096;
  struct Entry {
    int failures = 0;
    Clock::time_point wait_until{};
    Clock::time_point last_failure{};
  };

  static void count_failure(Entry& entry, const Rule& rule, Clock::time_point now) {
    ++entry.failures;
    entry.last_failure = now;
    int over = entry.failures - rule.free_attempts;
    if (over < 0) return;
    auto wait = rule.first_wait * (std::int64_t(1) << std::min(over, 20));
    entry.wait_until = now + std::min<std::chrono::milliseconds>(wait, rule.longest_wait);
  }

  Rule per_source_;
  Rule all_sources_;
  std::chrono::milliseconds forget_all_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  Entry all_;  // every source together
};

}  // namespace halcyra::util
