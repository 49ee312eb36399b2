#include "core/memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace evenko {

namespace {

// Below this, small pages are cheap enough.
constexpr std::size_t kLarge = std::size_t(4) << 20;

}  // namespace

void reserveLarge(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
#if defined(MADV_HUGEPAGE)
  if (n < kLarge) return;
  // Only the untouched part beyond what s holds; madvise wants page-aligned ranges.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto from = reinterpret_cast<std::uintptr_t>(s.data()) + s.size();
  auto to = reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity();
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  // Only a hint: without huge pages the buffer simply stays on small ones.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace evenko
