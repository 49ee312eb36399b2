// The draw's random choice over a real SQLite pool.

#include "service/draw_service.hpp"

#include <gtest/gtest.h>

#include <map>

#include "sqlite_repo.hpp"

namespace evenko::service {
namespace {

class DrawServiceTest : public SqliteRepoTest {};

TEST_F(DrawServiceTest, EveryVisitorOfThePoolIsEquallyLikely) {
  storage::Event e;
  e.Name = "Fair";
  ASSERT_TRUE(repo_->CreateEvent(ctx_, e));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    storage::Participant p;
    p.FirstName = "V";
    p.Email = fmt::format("v{}@example.org", i);
    ASSERT_TRUE(repo_->CreateEventParticipant(ctx_, e.ID, p));
    ASSERT_TRUE(repo_->UpdateParticipantVisited(ctx_, p.ID, e.ID));
    ids.push_back(p.ID);
  }
  DrawService draw(*repo_, nullptr, "a-site");
  constexpr int kDraws = 4000;
  std::map<std::int64_t, int> hits;
  for (int i = 0; i < kDraws; ++i) {
    auto p = draw.DrawRandomParticipant(ctx_, e.ID);
    ASSERT_TRUE(p) << p.error().text();
    ++hits[p->ID];
  }
  // Each count is binomial(4000, 1/4): mean 1000, standard deviation 27.4. A bound of
  // ±165 (six standard deviations) fails for a fair draw with probability below 1e-8.
  for (auto id : ids) {
    EXPECT_NEAR(1000, hits[id], 165) << "participant " << id;
  }
  EXPECT_EQ(4u, hits.size());

  // The limited draw picks among the newest only.
  std::map<std::int64_t, int> newest;
  for (int i = 0; i < 200; ++i) ++newest[draw.DrawRandomParticipantLimited(ctx_, e.ID, 2)->ID];
  for (const auto& [id, n] : newest) {
    EXPECT_TRUE(id == ids[2] || id == ids[3]) << id;
  }
}

}  // namespace
}  // namespace evenko::service
