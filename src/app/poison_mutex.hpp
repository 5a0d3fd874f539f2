// A mutex that stays broken once a holder failed while holding it.
//
// Several registries must report "their lock is broken" for the rest of the process after a
// failure inside them, each with its own text. A guard that is destroyed while an exception
// unwinds through it poisons the mutex; later lock() calls throw Poisoned. try_lock_value()
// lets callers that must never fail (queues that are skipped when broken) test it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/errors.hpp"

namespace halcyra::app {

class Poisoned : public std::runtime_error {
 public:
  Poisoned() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& owner) : owner_(&owner), lock_(owner.mutex_),
                                exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the lock broken explicitly (a failure that is not an exception).
    void poison() { owner_->poisoned_ = true; }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Throws Poisoned when an earlier holder failed.
  Guard lock() {
    Guard guard(*this);
    if (poisoned_) throw Poisoned();
    return guard;
  }

  // The guard; when the lock is broken, a rejection with the owner's own text.
  Guard lock_or_reject(const std::string& text) {
    Guard guard(*this);
    if (poisoned_) throw CommandError(text);
    return guard;
  }

  // The guard, or none when the lock is broken.
  std::optional<Guard> try_lock_value() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace halcyra::app
