/*
 * Caps glibc's malloc at two arenas through mallopt unless the environment already sets a limit;
 * built without glibc, the function has an empty body.
 */
#include "platform/memory.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace evenko::platform {

void tuneAllocator() {
#if defined(__GLIBC__)
  constexpr int kArenas = 2;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace evenko::platform
