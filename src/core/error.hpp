#pragma once
// Errors are values. An Error carries its full text and the set of kinds it was made
// from, so a kind stays recognisable through any wrapping ("get event 42: not found"
// is still ErrNotFound). Kinds are sentinels compared by address.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace evenko {

struct Kind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  static Error of(const Kind& k);
  static Error msg(std::string text);

  bool is(const Kind& k) const;
  const std::string& text() const { return text_; }
  const std::vector<const Kind*>& kinds() const { return kinds_; }

  // Text prefixed with "prefix: "; kinds are kept.
  Error wrapped(std::string_view prefix) const;
  // Adds the kinds of another error without changing the text.
  Error& absorbKinds(const Error& other);

 private:
  std::string text_;
  std::vector<const Kind*> kinds_;
};

// "prefix: cause", keeping the cause's kinds.
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> prefix, Args&&... args) {
  return cause.wrapped(fmt::format(prefix, std::forward<Args>(args)...));
}

// "%w: %w": "a: b", carrying the kinds of both.
Error join(const Error& a, const Error& b);
// The kind's text followed by ": " and a detail, carrying the kind ("%w: detail").
template <class... Args>
Error withDetail(const Kind& k, fmt::format_string<Args...> detail, Args&&... args) {
  return join(Error::of(k), Error::msg(fmt::format(detail, std::forward<Args>(args)...)));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const Kind& k) { return std::unexpected<Error>(Error::of(k)); }
inline std::unexpected<Error> failMsg(std::string text) {
  return std::unexpected<Error>(Error::msg(std::move(text)));
}

// The database cannot be reached: a connection could not be opened or was cut. The
// error's text keeps the driver's words for the log; clients are told only this.
inline constexpr Kind ErrDatabaseUnavailable{"database unavailable"};

// Context outcomes.
inline constexpr Kind ErrCanceled{"context canceled"};
inline constexpr Kind ErrDeadlineExceeded{"context deadline exceeded"};

// Domain kinds with their fixed texts; sendError maps them to statuses.
inline constexpr Kind ErrNotFound{"not found"};
inline constexpr Kind ErrValidation{"validation error"};
inline constexpr Kind ErrForbidden{"forbidden"};
inline constexpr Kind ErrUnauthorized{"unauthorized"};
inline constexpr Kind ErrAlreadyExists{"already exists"};
inline constexpr Kind ErrExpired{"expired"};
inline constexpr Kind ErrNotVerified{"not verified"};
inline constexpr Kind ErrParticipantAlreadyRegistered{
    "participant already registered for this event"};
inline constexpr Kind ErrParticipantAlreadyVisited{"participant already visited"};
inline constexpr Kind ErrParticipantDeleted{"participant has been deleted"};
// Creating an event on a venue that takes its events from the online instance.
inline constexpr Kind ErrEventsMadeOnline{"events are created on the online instance"};
// Registering an address again after its registration for the event was soft-deleted.
inline constexpr Kind ErrParticipantWasDeleted{"participant was deleted from this event"};
inline constexpr Kind ErrBarcodeWrongEvent{"QR code is valid but for different event"};
inline constexpr Kind ErrRegistrationDisabled{"registration is disabled for this event"};
inline constexpr Kind ErrNoEligibleParticipants{"no eligible participants"};
inline constexpr Kind ErrParticipantAlreadyExcluded{"participant already excluded"};
inline constexpr Kind ErrParticipantAlreadyWon{"participant already won"};
inline constexpr Kind ErrCarEventNotFound{"car event not found"};
inline constexpr Kind ErrCarQRNotFound{"car qr not found"};
inline constexpr Kind ErrNoActiveCarEvent{"no active car event"};
inline constexpr Kind ErrCarEventHasWinners{"car event already has winners"};
inline constexpr Kind ErrCarEventInactive{"car event is inactive"};
inline constexpr Kind ErrNoVotes{"no votes recorded for this car event"};
inline constexpr Kind ErrPhotoTooLarge{"photo exceeds size limit"};
inline constexpr Kind ErrPhotoNotImage{"photo must be image/jpeg"};
inline constexpr Kind ErrAlreadyVoted{"voter has already cast a vote for this car event"};
inline constexpr Kind ErrInvalidBarcodeCode{"invalid barcode code"};
// A venue pushes under an instance id whose first letter (the letter of its ticket codes)
// another instance already uses: their codes would come from one space.
inline constexpr Kind ErrInstanceLetterTaken{"instance letter already used"};
// A new event made active while another one is: activation goes through editing, which
// hands the flag over.
inline constexpr Kind ErrAnotherEventActive{
    "another event is active: activate this one through editing"};
// A sync run could not complete its exchange with the other instance: not reached, cut
// off, or answered with an error or an unreadable body. A fault of the link, never of the
// request that started the run.
inline constexpr Kind ErrSyncFailed{"sync failed"};
// Too many wrong verification codes for one requested code.
inline constexpr Kind ErrTooManyAttempts{"too many attempts"};

// Kinds of the HTTP layer and the JSON decoder (answered 400/401/413 by sendError).
inline constexpr Kind ErrJSONSyntax{"invalid character"};
inline constexpr Kind ErrJSONType{"cannot unmarshal"};
inline constexpr Kind ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Kind ErrEOF{"EOF"};
inline constexpr Kind ErrNoCookie{"http: named cookie not present"};
inline constexpr Kind ErrBodyTooLarge{"request body too large"};

}  // namespace evenko
