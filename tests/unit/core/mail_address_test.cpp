// Mailbox parsing: the forms a registration form meets, and the near misses it must refuse.

#include "core/mail_address.hpp"

#include <gtest/gtest.h>

namespace evenko::mail {
namespace {

// The parsed address is bare: surrounding spaces, angle brackets and quotes are gone. It can't
// always be parsed again, since the quoted local part "ann lee" comes out with a plain space, a
// form the refusal list rejects.
TEST(MailAddress, AcceptsOneMailboxInItsUsualForms) {
  struct Case {
    std::string text, address, name;
  };
  // The display name comes from the text before the angle brackets or, for a plain address, from a
  // trailing comment. A group counts as a mailbox when it has exactly one member.
  const Case cases[] = {
      {"ann@example.org", "ann@example.org", ""},
      {"  ann.lee+tag@mail.example.org  ", "ann.lee+tag@mail.example.org", ""},
      {"a@b", "a@b", ""},
      {"Ann Lee <ann@example.org>", "ann@example.org", "Ann Lee"},
      {"\"Lee, Ann\" <ann@example.org>", "ann@example.org", "Lee, Ann"},
      {"<ann@example.org>", "ann@example.org", ""},
      {"\"ann lee\"@example.org", "ann lee@example.org", ""},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]", ""},
      {"ann@example.org (Ann)", "ann@example.org", "Ann"},
      {"анна@пример.рф", "анна@пример.рф", ""},
      {"Анна <anna@example.org>", "anna@example.org", "Анна"},
      {"team: ann@example.org;", "ann@example.org", ""},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.text);
    // The message reads the error and the next lines read the address, so the test must stop here
    // on a refusal.
    ASSERT_TRUE(a) << c.text << ": " << a.error().text();
    EXPECT_EQ(c.address, a->address) << c.text;
    EXPECT_EQ(c.name, a->name) << c.text;
  }
}

TEST(MailAddress, RefusesWhatIsNotExactlyOneMailbox) {
  // Groups with two members or none fail here, as do a control character and a byte that is not
  // UTF-8.
  const char* cases[] = {
      "",
      "   ",
      "ann",
      "ann@",
      "@example.org",
      "ann@@example.org",
      ".ann@example.org",
      "ann.@example.org",
      "an..n@example.org",
      "ann@example..org",
      "ann@example.org.",
      "ann example@example.org",
      "ann@example.org, bob@example.org",
      "Ann <ann@example.org",
      "Ann ann@example.org",
      "ann@exa mple.org",
      "ann@example.org>",
      "\"unclosed@example.org",
      "ann(comment@example.org",
      "team: ann@example.org, bob@example.org;",
      "team: ;",
      "ann@[192.0.2.1",
      "a\x01@example.org",
      "\xff@example.org",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(parseAddress(c)) << "accepted: " << c;
  }
}

}  // namespace
}  // namespace evenko::mail
