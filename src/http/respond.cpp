/*
 * Maps errors to HTTP statuses through one ordered table and writes JSON and plain-text answers.
 * sendError asks statusFor for the status and passes the error's text to sendJSON, which encodes
 * it and leaves headers, status and body to sendJSONText. An unavailable database takes a path of
 * its own in sendError, with a fixed text. The writers replace any status and body set before
 * them, while headers of other names remain.
 */
#include "http/respond.hpp"

#include <initializer_list>

#include "core/json.hpp"

namespace evenko::http {

namespace {

// True when the error carries at least one of the kinds; e.is() is asked for each, so an error
// joined from several kinds can satisfy more than one rule.
bool isAny(const Error& e, std::initializer_list<const Kind*> kinds) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const Kind* k) { return e.is(*k); });
}

struct Rule {
  std::initializer_list<const Kind*> kinds;
  int status;
};

// In order; the first rule that holds decides. An error joined from two kinds
// ("unauthorized: not found") is decided by the earlier rule.
const Rule kRules[] = {
    // First: a failed exchange with the other instance is that instance's fault, whatever
    // its answer held (an unreadable body carries the JSON kinds too).
    {{&ErrSyncFailed}, 502},
    {{&ErrBodyTooLarge}, 413},
    {{&ErrJSONSyntax, &ErrJSONType, &ErrEOF, &ErrUnexpectedEOF}, 400},
    {{&ErrNoCookie}, 401},
    {{&ErrUnauthorized}, 401},
    {{&ErrNotFound}, 404},
    {{&ErrForbidden}, 403},
    {{&ErrAlreadyExists, &ErrParticipantAlreadyRegistered, &ErrParticipantAlreadyVisited,
      &ErrParticipantWasDeleted, &ErrEventsMadeOnline, &ErrInstanceLetterTaken,
      &ErrAnotherEventActive},
     409},
    {{&ErrBarcodeWrongEvent, &ErrValidation}, 400},
    {{&ErrNotVerified}, 403},
    {{&ErrExpired}, 410},
    {{&ErrInvalidBarcodeCode}, 401},
    {{&ErrRegistrationDisabled}, 403},
    {{&ErrCarEventNotFound, &ErrCarQRNotFound, &ErrNoActiveCarEvent}, 404},
    {{&ErrCarEventHasWinners, &ErrCarEventInactive, &ErrNoVotes, &ErrAlreadyVoted}, 409},
    {{&ErrPhotoTooLarge, &ErrPhotoNotImage}, 400},
    {{&ErrTooManyAttempts}, 429},
    {{&ErrDatabaseUnavailable}, 503},
};

}  // namespace

void sendJSON(Response& res, int status, const boost::json::value& v) {
  sendJSONText(res, status, json::encode(v));
}

// The text is taken by value so that a caller can move a large body in; it then reaches the
// response without a copy. It is not checked to be valid JSON.
void sendJSONText(Response& res, int status, std::string json) {
  res.setHeader("Content-Type", "application/json");
  res.setStatus(status);
  json += '\n';
  res.setBody(std::move(json));
}

// The order of kRules is part of the result: an error that is both ErrForbidden and ErrExpired
// gives 403, because that rule stands before the one for 410. Place a new rule with such joined
// errors in mind.
int statusFor(const Error& err) {
  for (const Rule& r : kRules) {
    if (isAny(err, r.kinds)) return r.status;
  }
  return 500;
}

void sendError(Response& res, const Error& err) {
  // Tested before the table, where this kind comes last: an error that also carries ErrNotFound is
  // answered 503 here, though statusFor alone would give 404.
  if (err.is(ErrDatabaseUnavailable)) {
    // Where the database lives and why it failed is for the log, not for clients.
    res.setHeader("Retry-After", "5");
    return sendJSON(res, 503, boost::json::object{{"error", ErrDatabaseUnavailable.text}});
  }
  sendJSON(res, statusFor(err), boost::json::object{{"error", err.text()}});
}

void sendText(Response& res, int status, std::string_view text) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the text.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setStatus(status);
  std::string body(text);
  body += '\n';
  res.setBody(std::move(body));
}

void notFound(Response& res) { sendText(res, 404, "404 page not found"); }

// The views point to string literals, so callers may keep them. The request log uses the phrases
// as well; 499 is there for deferred answers whose client went away.
std::string_view reasonPhrase(int status) {
  static const std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {499, "Client Closed Request"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

}  // namespace evenko::http
