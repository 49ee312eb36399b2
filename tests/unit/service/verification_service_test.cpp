// E-mail verification over a real SQLite database: the code's form, its lifetime, the
// limit on wrong codes, and tokens.

#include "service/verification_service.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/timefmt.hpp"
#include "sqlite_repo.hpp"
#include "storage/db_time.hpp"

namespace evenko::service {
namespace {

using namespace std::chrono_literals;

class VerificationServiceTest : public SqliteRepoTest {
 protected:
  void SetUp() override {
    SqliteRepoTest::SetUp();
    if (HasFatalFailure()) return;
    svc_ = std::make_unique<VerificationService>(*repo_);
  }

  // Moves the row's expiry so that the code looks `age` old.
  void age(const std::string& email, Duration age) {
    auto st = db_->exec(ctx_, "UPDATE email_verifications SET expired_at = ? WHERE email = ?",
                        {nowUtc() + (kVerificationLifetime - age), email});
    ASSERT_TRUE(st) << st.error().text();
  }

  std::unique_ptr<VerificationService> svc_;
};

TEST_F(VerificationServiceTest, CodesAreSixDigitsKeepingLeadingZeros) {
  const std::regex six("^[0-9]{6}$");
  bool leadingZero = false;
  // A code starts with 0 one time in ten; 200 codes all missing it happens with
  // probability 0.9^200 < 1e-9.
  for (int i = 0; i < 200; ++i) {
    auto v = svc_->CreateVerificationCode(ctx_, "ann@example.org");
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(std::regex_match(v->Code, six)) << v->Code;
    leadingZero = leadingZero || v->Code.front() == '0';
  }
  EXPECT_TRUE(leadingZero);
  auto stored = repo_->GetEmailVerification(ctx_, "ann@example.org");
  ASSERT_TRUE(stored);
  EXPECT_EQ(6u, stored->Code.size());
  EXPECT_EQ("pending", stored->EmailStatus);
  EXPECT_EQ(stored->CreatedAt + 1h, stored->ExpiredAt);
}

TEST_F(VerificationServiceTest, CodeAndTokenLiveOneHour) {
  auto v = svc_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(v);
  age("ann@example.org", 59min);
  auto token = svc_->VerifyCode(ctx_, "ann@example.org", v->Code);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(std::regex_match(*token, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ("ann@example.org", svc_->GetEmailByToken(ctx_, *token).value_or("?"));

  age("ann@example.org", 61min);
  auto late = svc_->VerifyCode(ctx_, "ann@example.org", v->Code);
  ASSERT_FALSE(late);
  EXPECT_EQ("expired", late.error().text());
  auto lateToken = svc_->GetEmailByToken(ctx_, *token);
  ASSERT_FALSE(lateToken);
  EXPECT_TRUE(lateToken.error().is(ErrExpired));
}

TEST_F(VerificationServiceTest, FiveWrongCodesLockTheRowUntilANewCodeIsRequested) {
  auto v = svc_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(v);
  const std::string wrong = v->Code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    auto r = svc_->VerifyCode(ctx_, "ann@example.org", wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ("validation error", r.error().text()) << i;
  }
  auto locked = svc_->VerifyCode(ctx_, "ann@example.org", v->Code);
  ASSERT_FALSE(locked);
  EXPECT_EQ("too many attempts", locked.error().text());

  auto renewed = svc_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(svc_->VerifyCode(ctx_, "ann@example.org", renewed->Code));
}

TEST_F(VerificationServiceTest, ANewRequestRetiresTheOldCodeAndToken) {
  auto first = svc_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(first);
  auto oldToken = svc_->VerifyCode(ctx_, "ann@example.org", first->Code);
  ASSERT_TRUE(oldToken);
  auto second = svc_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(second);
  auto gone = svc_->GetEmailByToken(ctx_, *oldToken);
  ASSERT_FALSE(gone);
  EXPECT_EQ("get email verification by token: not found", gone.error().text());
  if (first->Code != second->Code) {
    EXPECT_FALSE(svc_->VerifyCode(ctx_, "ann@example.org", first->Code));
  }
  auto token = svc_->VerifyCode(ctx_, "ann@example.org", second->Code);
  ASSERT_TRUE(token);
  // Checking the right code again issues a new token and retires the previous one.
  auto again = svc_->VerifyCode(ctx_, "ann@example.org", second->Code);
  ASSERT_TRUE(again);
  EXPECT_NE(*token, *again);
  EXPECT_FALSE(svc_->GetEmailByToken(ctx_, *token));
  EXPECT_TRUE(svc_->GetEmailByToken(ctx_, *again));

  auto unknown = svc_->VerifyCode(ctx_, "bob@example.org", "123456");
  ASSERT_FALSE(unknown);
  EXPECT_EQ("get email verification: not found", unknown.error().text());
}

TEST(VerificationEmail, NormalisedWithoutSpacesInLowerCase) {
  EXPECT_EQ("ann.lee@example.org", normalizeVerificationEmail("  Ann .Lee@Example.ORG \t"));
  EXPECT_EQ("", normalizeVerificationEmail("   "));
}

}  // namespace
}  // namespace evenko::service
