// Rounds a pointer up to a power-of-two boundary. Part of the primitives' interface; no driver
// code calls it today (the encoder's tables get their 32-byte boundary from alignas), its test does.
#pragma once
#include <stdint.h>

namespace kvz::prim {

// Unchanged when already aligned.
inline void* AlignPointer(void* pointer, int32_t alignment) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
  return reinterpret_cast<void*>(p + ((static_cast<uintptr_t>(alignment) - 1) & (0 - p)));
}

}  // namespace kvz::prim
