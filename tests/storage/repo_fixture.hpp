#pragma once
// A migrated database of either engine with a repository over it, and a few small
// helpers for the repository suites.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/harness.hpp"
#include "storage/repo.hpp"

namespace evenko::storage_test {

class RepoTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = migrate();
    ASSERT_TRUE(st) << st.error().text();
    repo_ = std::make_unique<storage::Repo>(db());
  }
  void TearDown() override {
    repo_.reset();
    EngineTest::TearDown();
  }

  storage::Repo& repo() { return *repo_; }

 private:
  std::unique_ptr<storage::Repo> repo_;
};

inline SysTime at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

// Now, cut to microseconds: what PostgreSQL keeps of a point in time.
inline SysTime nowMicros() {
  SysTime t = nowUtc();
  return SysTime(t.unixSeconds(), t.nanos() / 1000 * 1000);
}

// A missing row is the bare ErrNotFound, not wrapped.
template <class R>
::testing::AssertionResult isBareNotFound(const R& r) {
  if (r) return ::testing::AssertionFailure() << "expected not found, got a value";
  if (!r.error().is(ErrNotFound) || r.error().text() != "not found")
    return ::testing::AssertionFailure() << "expected bare not found, got: " << r.error().text();
  return ::testing::AssertionSuccess();
}

// A failure wrapped with `step` around the engine's unique-constraint error.
template <class R>
::testing::AssertionResult isWrappedUniqueViolation(const R& r, std::string_view step) {
  if (r) return ::testing::AssertionFailure() << "expected a unique violation, got success";
  const auto& e = r.error();
  if (!e.is(storage::ErrUniqueViolation) || !e.text().starts_with(std::string(step) + ": "))
    return ::testing::AssertionFailure()
           << "expected \"" << step << ": <unique violation>\", got: " << e.text();
  return ::testing::AssertionSuccess();
}

}  // namespace evenko::storage_test
