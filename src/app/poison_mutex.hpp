// A mutex that stays broken once a holder failed while holding it.
//
// Several registries must report "their lock is broken" for the rest of the process after a
// fault inside them, each with its own text. A guard that is destroyed while an exception
// unwinds through it poisons the mutex; later lock() calls throw Poisoned. try_lock_value()
// lets callers that must never fail (queues that are skipped when broken) test it.
//
// A failure that leaves the held value as it was is not such a fault: an allocation that failed
// (is_out_of_memory), the owner's own errors (util::Error and so CommandError, AppError), the
// broken lock of another store reached inside, and the types an owner names. The one rule:
// - a guard of lock(), lock_or_reject() or try_lock_value() poisons on unwinding unless an
//   allocation failed on its thread while it was held (allocation_failures(), counted by the
//   new handler every PoisonMutex installs), so a map insert that finds no memory fails its call
//   and the next holder works (a fault thrown after a failed allocation the holder caught is
//   taken for it); it cannot tell the other failures apart, so a holder throws its own errors
//   only after its guard ended;
// - with() and with_or_reject() run a holder's work that may refuse (its own errors, named
//   types, a std::length_error) and tell each failure by its type: the sound ones pass to the
//   caller with the lock released and sound, after restore() undid a half-done change; any
//   other poisons (scripts/check-failure-answers finds a bypass).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "app/errors.hpp"
#include "app/out_of_memory.hpp"

namespace halcyra::app {

class Poisoned : public std::runtime_error {
 public:
  Poisoned() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <class T>
class PoisonMutex {
  struct KeepAsIs {  // what a failure under with() leaves to undo: nothing
    void operator()(T&) const noexcept {}
  };

 public:
  class Guard {
   public:
    Guard(PoisonMutex& owner) : owner_(&owner), lock_(owner.mutex_),
                                exceptions_(std::uncaught_exceptions()),
                                allocation_failures_(allocation_failures()) {}
    Guard(Guard&& other) noexcept = default;
    // Unwinding poisons, unless an allocation of this thread failed while held (see above).
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_ &&
          allocation_failures() == allocation_failures_)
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
    unsigned long allocation_failures_;
  };

  PoisonMutex() { watch_allocation_failures(); }
  explicit PoisonMutex(T value) : value_(std::move(value)) { watch_allocation_failures(); }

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

  // Runs work(value) under the lock and answers its result; the lock is released whatever work
  // throws. A failure that leaves the value as it was (above; Sound... names the owner's own
  // further types, SQLite's failure for a database) passes to the caller after restore(value)
  // (a transaction rolled back), and the lock stays sound; any other exception poisons it.
  // Throws Poisoned when an earlier holder broke it.
  template <class... Sound, class Work, class Restore = KeepAsIs>
  auto with(Work&& work, Restore&& restore = {}) -> std::invoke_result_t<Work, T&> {
    return run_held<Sound...>(lock(), std::forward<Work>(work), std::forward<Restore>(restore));
  }

  // with(), the broken lock rejected with the owner's own text.
  template <class... Sound, class Work, class Restore = KeepAsIs>
  auto with_or_reject(const std::string& text, Work&& work, Restore&& restore = {})
      -> std::invoke_result_t<Work, T&> {
    return run_held<Sound...>(lock_or_reject(text), std::forward<Work>(work),
                              std::forward<Restore>(restore));
  }

  // Whether a failure thrown under the lock leaves the value as it was (see with()).
  template <class... Sound>
  static bool leaves_value_sound(const std::exception& failure) {
    return is_out_of_memory(failure) || dynamic_cast<const util::Error*>(&failure) ||
           dynamic_cast<const AppError*>(&failure) ||
           dynamic_cast<const Poisoned*>(&failure) ||  // another store's, not this one's
           (... || (dynamic_cast<const Sound*>(&failure) != nullptr));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  template <class... Sound, class Work, class Restore>
  static auto run_held(Guard guard, Work&& work, Restore&& restore)
      -> std::invoke_result_t<Work, T&> {
    std::exception_ptr failure;
    {
      Guard held = std::move(guard);
      try {
        return std::forward<Work>(work)(*held);
      } catch (const std::exception& e) {
        if (!leaves_value_sound<Sound...>(e)) {
          held.poison();  // by its type, whatever was counted meanwhile
          throw;
        }
        failure = std::current_exception();
      } catch (...) {
        held.poison();
        throw;
      }
      restore(*held);
    }  // the guard ends here, outside any unwinding, so the lock stays sound
    std::rethrow_exception(failure);
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace halcyra::app
