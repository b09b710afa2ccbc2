// Included by each fuzz target that runs TKX_PatchUpgrade (once per executable: it replaces the
// array forms of operator new and delete).
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "KX_Patch.h"

// Every rebuild allocates four 2 MiB work buffers. Under AddressSanitizer each such allocation
// maps fresh memory and poisons its shadow, which made a run cost some 20 ms. Blocks of exactly
// that size are kept for reuse here instead; they still come from the sanitizer's malloc, so a
// read or write past their end is still caught by the redzone behind them.
namespace {
constexpr std::size_t kWorkBuffer = static_cast<std::size_t>(qmx::kx_patch::BufferSize);
void* cache[8];
int cached = 0;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size == kWorkBuffer && cached > 0) return cache[--cached];
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
  if (void* p = operator new[](size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  if (p == nullptr) return;
  if (cached < 8 && malloc_usable_size(p) == kWorkBuffer) {
    cache[cached++] = p;
    return;
  }
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
