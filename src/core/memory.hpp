#pragma once

#include <cstddef>
#include <string>

namespace evenko {

// Reserves room for n bytes in s. A large buffer (a sync body of many megabytes) is
// asked to be backed by huge pages where the system allows it: touching fresh memory
// one small page at a time costs a fault per 4 KiB, which dominates writing or
// receiving tens of megabytes on some virtual machines.
void reserveLarge(std::string& s, std::size_t n);

}  // namespace evenko
