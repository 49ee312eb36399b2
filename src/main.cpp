#include <cstdio>

#include "app/version.hpp"

int main() {
  std::printf("Evenko %s (commit: %s, built: %s)\n", evenko::version::Version,
              evenko::version::CommitSHA, evenko::version::BuildTime);
  return 0;
}
