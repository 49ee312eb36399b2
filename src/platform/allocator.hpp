#pragma once
// The memory allocator's set-up for a long-running server.

namespace evenko::platform {

// glibc gives threads that allocate at the same time arenas of their own, up to eight per
// core, and every arena keeps the pages of the most its threads once held at a time. The
// server's workers take turns at the same requests, so over hours each arena grows to
// that mark and the resident size creeps up though nothing leaks. One arena per core (at
// least two) keeps it flat; small blocks still come from each thread's own cache without
// a lock. A MALLOC_ARENA_MAX (or glibc.malloc.arena_max tunable) in the environment
// decides instead. Call before the first thread starts; elsewhere than glibc it does
// nothing.
void tuneAllocator();

}  // namespace evenko::platform
