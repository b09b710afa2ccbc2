// Guaranteed cleanup: runs its function when the scope ends, also when an exception leaves it.
#pragma once

#include <exception>
#include <utility>

namespace qmx {

// A cleanup that fails raises its exception when the scope ended normally. When the scope is
// already being left by an exception, that first exception is the one the caller sees: the
// cleanup's own failure is dropped (two exceptions at once would end the process).
template <class F>
struct Finally {
  explicit Finally(F fn) : f(std::move(fn)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  F f;
  int uncaught = std::uncaught_exceptions();
  ~Finally() noexcept(false) {
    if (std::uncaught_exceptions() > uncaught) {
      try {
        f();
      } catch (...) {
      }
    } else {
      f();
    }
  }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace qmx
