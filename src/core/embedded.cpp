/*
 * Linear scan for an exactly equal path; the result points into `tree`.
 */
#include "core/embedded.hpp"

namespace evenko::embedded {

const File* find(const std::vector<File>& tree, std::string_view path) {
  for (const auto& f : tree) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace evenko::embedded
