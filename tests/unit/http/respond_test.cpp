/*
 * Checks how errors and JSON values become HTTP responses. The first test runs a table of errors
 * through sendError and statusFor, so that the status written to a response and the status
 * computed alone must agree. Its last rows combine two errors, which pins down which rule is tried
 * first. The remaining tests compare the exact bytes of an error body and of a JSON body,
 * including the closing line break.
 */
#include "http/respond.hpp"

#include <gtest/gtest.h>

namespace evenko::http {
namespace {

TEST(SendError, StatusFollowsTheFirstMatchingRule) {
  struct Case {
    std::string name;
    Error err;
    int status;
  };
  const Error unauthorized = Error::of(ErrUnauthorized);
  // Rows without a rule of their own expect 500, the same as a plain message. The joined rows fix
  // the order of the rules, whatever the order inside the join: cut body (400) wins over
  // unauthorized (401), unauthorized over not found (404), not found over forbidden (403), and not
  // verified (403) over expired (410).
  const Case cases[] = {
      {"not found", Error::of(ErrNotFound), 404},
      {"validation", withDetail(ErrValidation, "first_name is required"), 400},
      {"forbidden", Error::of(ErrForbidden), 403},
      {"unauthorized", unauthorized, 401},
      {"already exists", Error::of(ErrAlreadyExists), 409},
      {"expired", Error::of(ErrExpired), 410},
      {"not verified", Error::of(ErrNotVerified), 403},
      {"already registered", Error::of(ErrParticipantAlreadyRegistered), 409},
      {"already visited", Error::of(ErrParticipantAlreadyVisited), 409},
      {"deleted participant is not mapped", Error::of(ErrParticipantDeleted), 500},
      {"wrong event", Error::of(ErrBarcodeWrongEvent), 400},
      {"registration disabled", Error::of(ErrRegistrationDisabled), 403},
      {"no eligible is not mapped", Error::of(ErrNoEligibleParticipants), 500},
      {"already excluded is not mapped", Error::of(ErrParticipantAlreadyExcluded), 500},
      {"already won is not mapped", Error::of(ErrParticipantAlreadyWon), 500},
      {"car event not found", Error::of(ErrCarEventNotFound), 404},
      {"car qr not found", Error::of(ErrCarQRNotFound), 404},
      {"no active car event", Error::of(ErrNoActiveCarEvent), 404},
      {"car event has winners", Error::of(ErrCarEventHasWinners), 409},
      {"car event inactive", Error::of(ErrCarEventInactive), 409},
      {"no votes", Error::of(ErrNoVotes), 409},
      {"photo too large", Error::of(ErrPhotoTooLarge), 400},
      {"photo not image", Error::of(ErrPhotoNotImage), 400},
      {"already voted", Error::of(ErrAlreadyVoted), 409},
      {"invalid barcode", Error::of(ErrInvalidBarcodeCode), 401},
      {"json syntax", Error::of(ErrJSONSyntax), 400},
      {"json type", Error::of(ErrJSONType), 400},
      {"empty body", Error::of(ErrEOF), 400},
      {"cut body", Error::of(ErrUnexpectedEOF), 400},
      {"missing cookie", Error::of(ErrNoCookie), 401},
      {"body too large", Error::of(ErrBodyTooLarge), 413},
      {"plain error", Error::msg("boom"), 500},
      {"wrapped keeps its kind", wrap(Error::of(ErrNotFound), "get event {}", 42), 404},
      {"wrapped decoder error", wrap(Error::of(ErrJSONSyntax), "invalid request body"), 400},
      {"unauthorized before not found", join(unauthorized, Error::of(ErrNotFound)), 401},
      {"not found before forbidden", join(Error::of(ErrForbidden), Error::of(ErrNotFound)), 404},
      {"json before unauthorized", join(unauthorized, Error::of(ErrUnexpectedEOF)), 400},
      {"expired after not verified", join(Error::of(ErrExpired), Error::of(ErrNotVerified)), 403},
  };
  for (const auto& c : cases) {
    Response res;
    sendError(res, c.err);
    EXPECT_EQ(c.status, res.status()) << c.name;
    EXPECT_EQ(c.status, statusFor(c.err)) << c.name;
  }
}

TEST(SendError, BodyCarriesTheFullText) {
  Response res;
  // Joined parts are separated by ": ", and the text of the second part reaches the client as
  // well.
  sendError(res, join(Error::of(ErrUnauthorized), Error::msg("invalid session")));
  EXPECT_EQ("application/json", res.header("Content-Type"));
  EXPECT_EQ("{\"error\":\"unauthorized: invalid session\"}\n", res.body());
}

TEST(SendJSON, EscapesMarkupAndEndsWithLineBreak) {
  Response res;
  sendJSON(res, 201, boost::json::object{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(201, res.status());
  EXPECT_EQ("application/json", res.header("Content-Type"));
  EXPECT_EQ("{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n", res.body());
}

}  // namespace
}  // namespace evenko::http
