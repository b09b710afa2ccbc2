// Guaranteed cleanup: runs its function when the scope ends, also when an exception leaves it.
#pragma once

namespace qmx {

template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace qmx
