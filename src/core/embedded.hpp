#pragma once
// Files carried inside the executable, put there at build time. The bytes live for the
// whole process; lookups are by path relative to the embedded tree's root.

#include <string_view>
#include <vector>

namespace evenko::embedded {

struct File {
  std::string_view path;
  std::string_view data;
};

// The built web application (index.html, assets/...).
const std::vector<File>& webDist();
// Fixed assets: the API document, mail templates, migrations.
const std::vector<File>& assets();
// The ticket fonts: DejaVuSans.ttf (regular) and DejaVuSans-Bold.ttf.
const std::vector<File>& fonts();

// Looks a path up in a tree; nullptr when absent.
const File* find(const std::vector<File>& tree, std::string_view path);

}  // namespace evenko::embedded
