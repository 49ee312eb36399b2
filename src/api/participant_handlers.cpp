// Participants: registration both ways, the list, soft deletion and the details page.

#include "api/handler.hpp"
#include "core/search_text.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "http/respond.hpp"
#include "service/barcode_service.hpp"
#include "service/event_service.hpp"
#include "service/verification_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

// What a phone at the entrance sees of a visitor's contacts: enough to tell two people of
// one name apart ("a•••@example.org", "•••4567"), not enough to write to them.
std::string maskedEmail(std::string_view email) {
  // The part before the first "@" is masked and the rest stays readable. Text with no "@", or with
  // nothing before it, gives an empty string.
  const std::size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos) return {};
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them keeps the first character
  // whole: for "é" in two bytes `first` ends at 2, where a cut at 1 would put broken UTF-8 into
  // the JSON.
  std::size_t first = 1;
  while (first < at && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  return fmt::format("{}•••{}", email.substr(0, first), email.substr(at));
}

// Only the digits count, so the way a number is written doesn't matter: "+7 (900) 123-45-67" gives
// "•••4567". Fewer than four digits give an empty string.
std::string maskedPhone(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 4) return {};
  return "•••" + digits.substr(digits.size() - 4);
}

// Starts from the full record and overwrites two members, so everything else storage::toJson
// writes reaches the gate unchanged. A new contact member there has to be masked here as well.
bj::array gateView(const std::vector<storage::Participant>& rows) {
  bj::array out;
  out.reserve(rows.size());
  for (const auto& p : rows) {
    bj::value v = storage::toJson(p);
    auto& o = v.as_object();
    o["email"] = maskedEmail(p.Email);
    o["phone"] = maskedPhone(p.Phone);
    out.push_back(std::move(v));
  }
  return out;
}

// The registration form of both ways; `email` is only read by the direct way (and by the
// verified way when verification is switched off), `verification_token` only by the
// verified way.
struct RegistrationForm {
  // 0 means that no event was given; validateVerified refuses it.
  std::int64_t eventId = 0;
  std::string firstName, lastName, surName, email, phone, sex, token;
  std::int64_t age = 0;
  std::int64_t childrenCount = 0;
};

// Reads the body into a form without judging it; the rules are in the validate functions. A JSON
// null gives an empty form, which they then refuse: validateVerified with "event_id is required",
// validateManual with "first_name is required".
Result<RegistrationForm> decodeForm(std::string_view body) {
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  RegistrationForm f;
  if (value->is_null()) return f;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  // Each row ties a JSON key to the member it fills, so a new text field needs a member and a row
  // here. The pointers lead into the local `f`, which outlives both tables.
  struct {
    std::string_view key;
    std::string* out;
  } texts[] = {{"first_name", &f.firstName}, {"last_name", &f.lastName},
               {"sur_name", &f.surName},     {"email", &f.email},
               {"phone", &f.phone},          {"sex", &f.sex},
               {"verification_token", &f.token}};
  struct {
    std::string_view key;
    std::int64_t* out;
  } numbers[] = {{"event_id", &f.eventId}, {"age", &f.age}, {"children_count", &f.childrenCount}};
  // Numbers are read before texts, so with a bad age and a bad email the client hears about the
  // age.
  for (auto& n : numbers) {
    auto v = json::getInt(*obj, n.key);
    if (!v) return fail(v.error());
    *n.out = *v;
  }
  for (auto& t : texts) {
    auto v = json::getText(*obj, t.key);
    if (!v) return fail(v.error());
    *t.out = std::move(*v);
  }
  return f;
}

std::string trimmed(std::string_view s) { return std::string(str::trimSpace(s)); }

// Has to run before validation: a name of blanks then counts as empty, and " Male" passes as
// "male". Lower-casing the address matches what GetParticipants does to its email filter. The
// token is left exactly as sent.
void normalize(RegistrationForm& f) {
  f.firstName = trimmed(f.firstName);
  f.lastName = trimmed(f.lastName);
  f.surName = trimmed(f.surName);
  f.phone = trimmed(f.phone);
  f.sex = str::toLower(str::trimSpace(f.sex));
  f.email = str::toLower(str::trimSpace(f.email));
}

// The rule is passed as an argument and not as the format string, so braces in it would be printed
// and not interpreted.
Error invalid(std::string_view rule) { return withDetail(ErrValidation, "{}", rule); }

// A text rule: at most `max` code points.
std::optional<Error> tooLong(std::string_view field, const std::string& value, std::size_t max) {
  // Counting code points and not bytes gives every alphabet the same room: 100 Cyrillic letters
  // take 200 bytes and still fit a limit of 100.
  if (str::runeCount(value) <= max) return std::nullopt;
  return invalid(fmt::format("{} must not exceed {} characters", field, max));
}

// The form's age starts at 0, so the lower bound also catches an age that was never filled in. The
// sex is compared exactly and relies on normalize having lower-cased it.
std::optional<Error> ageAndSex(const RegistrationForm& f) {
  if (f.age < 1 || f.age > 150) return invalid("age is required and must be between 1 and 150");
  if (f.sex != "male" && f.sex != "female") {
    return invalid("sex is required and must be \"male\" or \"female\"");
  }
  return std::nullopt;
}

// Returns the first broken rule, or nullopt when the form passes. The token is demanded only while
// verification is on. The first name may have 150 characters here, against 100 in validateManual.
std::optional<Error> validateVerified(const RegistrationForm& f, bool verification) {
  if (f.eventId == 0) return invalid("event_id is required");
  if (f.firstName.empty()) return invalid("first_name is required");
  if (verification && f.token.empty()) return invalid("verification_token is required");
  if (auto e = tooLong("first_name", f.firstName, 150)) return e;
  if (auto e = tooLong("last_name", f.lastName, 100)) return e;
  if (auto e = tooLong("sur_name", f.surName, 100)) return e;
  if (auto e = tooLong("phone", f.phone, 100)) return e;
  return ageAndSex(f);
}

// No token proves an address on this way, so the form itself has to bring one.
std::optional<Error> validateManual(const RegistrationForm& f) {
  if (f.firstName.empty()) return invalid("first_name is required");
  if (f.email.empty()) return invalid("email is required");
  if (auto e = tooLong("first_name", f.firstName, 100)) return e;
  if (auto e = tooLong("last_name", f.lastName, 100)) return e;
  if (auto e = tooLong("sur_name", f.surName, 100)) return e;
  if (auto e = tooLong("email", f.email, 100)) return e;
  if (auto e = tooLong("phone", f.phone, 100)) return e;
  return ageAndSex(f);
}

// Copies the form into a new record and notes which instance took the registration. The event is
// not set in the record; callers pass its id to the service as a separate argument.
storage::Participant registration(const RegistrationForm& f, const std::string& instanceID) {
  storage::Participant p;
  p.FirstName = f.firstName;
  p.LastName = f.lastName;
  p.SurName = f.surName;
  p.Email = f.email;
  p.Phone = f.phone;
  p.Age = f.age;
  p.Sex = f.sex;
  p.ChildrenCount = f.childrenCount;
  p.SourceInstance = instanceID;
  return p;
}

// A query value that must be a decimal integer within [min, max].
std::optional<std::int64_t> boundedInt(std::string_view text, std::int64_t min, std::int64_t max) {
  // Text that is no number and a number out of range both give nullopt, so the caller words the
  // error itself.
  auto v = parseInt64(text);
  if (!v || *v < min || *v > max) return std::nullopt;
  return *v;
}

}  // namespace

// Both services must be present, even when verification is switched off. The form is checked
// before the token is looked up, so a form with a broken rule never reaches the verification
// service.
void Handler::RegisterParticipant(Request& req, Response& res) const {
  if (!services_.events || !services_.verification) return notImplemented(res);
  auto form = decodeForm(req.body());
  if (!form) return http::sendError(res, form.error());
  normalize(*form);
  bool verification = settings_.emailVerificationEnabled;
  if (auto e = validateVerified(*form, verification)) return http::sendError(res, *e);
  if (verification) {
    // The address is the one the token proves, never one from the form.
    auto email = services_.verification->GetEmailByToken(req.ctx(), form->token);
    if (!email) return http::sendError(res, email.error());
    form->email = std::move(*email);
  }
  auto ticket = services_.events->RegisterParticipant(req.ctx(), form->eventId,
                                                      registration(*form, settings_.instanceID));
  if (!ticket) return http::sendError(res, ticket.error());
  // The ticket's members are named differently on the two ways: qr_code and qr_code_image_b64
  // here, code and qr_code_base64 in the manual answer. Clients of one can't read the other
  // unchanged.
  http::sendJSON(
      res, 201,
      bj::object{
          {"message",
           "Participant registered successfully. QR code will be sent to your email."},
          {"participant_id", ticket->ParticipantID},
          {"qr_code", ticket->Code},
          {"qr_code_image_b64", ticket->B64Image},
          {"email", form->email}});
}

void Handler::RegisterParticipantManual(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto form = decodeForm(req.body());
  if (!form) return http::sendError(res, form.error());
  normalize(*form);
  if (auto e = validateManual(*form)) return http::sendError(res, *e);
  // The event id is in the body, so this check can only follow decoding; it must stay ahead of the
  // service call, which creates the registration.
  if (!http::mayActFor(req.ctx(), form->eventId)) return refuseOtherEvent(res);
  auto ticket = services_.events->RegisterParticipantManual(
      req.ctx(), form->eventId, registration(*form, settings_.instanceID));
  if (!ticket) return http::sendError(res, ticket.error());
  http::sendJSON(res, 201,
                 bj::object{{"message", "Participant registered successfully"},
                            {"participant_id", ticket->ParticipantID},
                            {"qr_code_base64", ticket->B64Image},
                            {"code", ticket->Code},
                            {"email", form->email}});
}

// Reads the query into filters, narrows them for a gate session, then asks the service for the
// total and for one page of rows. A malformed number ends the request with an error and does not
// fall back to the default.
void Handler::GetParticipants(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  storage::ParticipantFilters filters;
  filters.SortDesc = true;
  filters.Page = 1;
  filters.Limit = 50;
  // Without an event the list asks for one row per address; naming an event switches this off
  // below.
  filters.UniqueByEmail = true;
  if (auto v = req.query("event_id"); !v.empty()) {
    auto id = parseInt64(v);
    if (!id) return http::sendError(res, invalid("invalid event_id"));
    filters.EventID = *id;
    filters.UniqueByEmail = false;
  }
  if (auto v = req.query("email"); !v.empty()) filters.Email = str::toLower(str::trimSpace(v));
  // A part of a name, an address or a phone number, in any letter case.
  if (auto v = req.query("search"); !v.empty()) {
    // This limit is in bytes, unlike those of tooLong: 200 bytes hold 200 Latin but only 100
    // Cyrillic letters.
    if (v.size() > 200) return http::sendError(res, invalid("search is too long"));
    filters.Search = searchWords(v);
  }
  if (auto v = req.query("sort_by"); !v.empty()) filters.SortBy = std::move(v);
  if (auto v = req.query("sort_desc"); !v.empty()) filters.SortDesc = v != "false";
  if (auto v = req.query("page"); !v.empty()) {
    // The upper bound keeps a row offset worked out from the page far inside 64 bits: 2147483647
    // times the largest limit, 100, is about 2.1e11.
    auto page = boundedInt(v, 1, std::numeric_limits<std::int32_t>::max());
    if (!page) return http::sendError(res, invalid("invalid page"));
    filters.Page = *page;
  }
  if (auto v = req.query("limit"); !v.empty()) {
    // The lower bound of 1 also protects the division by the limit further down.
    auto limit = boundedInt(v, 1, 100);
    if (!limit) return http::sendError(res, invalid("invalid limit (must be 1-100)"));
    filters.Limit = *limit;
  }
  const auto who = http::principalFrom(req.ctx());
  const bool gate = who && who->gate();
  // Comes after all parameters are read, so that none of them can undo it: page=3 and limit=100
  // become page 1 and limit 20. The event is not filled in from the pass; the request has to name
  // it.
  if (gate) {
    // A phone at the entrance finds one visitor of its own event: no list to page through.
    if (filters.EventID != who->gateEventId) return refuseOtherEvent(res);
    // Tests what searchWords made of the text, not the raw parameter, so a search that yields
    // nothing is refused like a missing one.
    if (filters.Search.empty()) return http::sendError(res, invalid("search is required"));
    filters.Page = 1;
    filters.Limit = std::min<std::int64_t>(filters.Limit, kGateSearchLimit);
  }
  auto total = services_.events->CountParticipants(req.ctx(), filters);
  if (!total) return http::sendError(res, total.error());
  auto rows = services_.events->GetParticipants(req.ctx(), filters);
  if (!rows) return http::sendError(res, rows.error());
  // Rounds up: 101 rows at 50 a page give (101 + 49) / 50 = 3 pages, and no rows give 49 / 50 = 0.
  std::int64_t totalPages = (*total + filters.Limit - 1) / filters.Limit;
  http::sendJSON(res, 200,
                 bj::object{{"data", gate ? bj::value(gateView(*rows)) : storage::toJson(*rows)},
                            {"total", *total},
                            {"page", filters.Page},
                            {"per_page", filters.Limit},
                            {"total_pages", totalPages}});
}

// A null body leaves `ids` empty and so gets the same refusal as an empty array. The count in the
// answer is the one the service reports, not the number of ids sent.
void Handler::DeleteParticipants(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto value = json::decode(req.body());
  if (!value) return http::sendError(res, value.error());
  std::vector<std::int64_t> ids;
  if (!value->is_null()) {
    auto obj = json::decodeObject(req.body());
    if (!obj) return http::sendError(res, obj.error());
    auto list = json::getIntArray(*obj, "ids");
    if (!list) return http::sendError(res, list.error());
    ids = std::move(*list);
  }
  if (ids.empty()) return http::sendError(res, invalid("ids array cannot be empty"));
  auto deleted = services_.events->DeleteParticipants(req.ctx(), ids);
  if (!deleted) return http::sendError(res, deleted.error());
  http::sendJSON(res, 200,
                 bj::object{{"message", fmt::format("{} participants deleted successfully", *deleted)},
                            {"deleted_count", *deleted}});
}

// Only the form of the id is checked here; whether such a participant exists is for the service to
// say, and its error is passed on.
void Handler::GetParticipantInfo(Request& req, Response& res) const {
  if (!services_.events) return notImplemented(res);
  auto id = parseInt64(req.param("id"));
  if (!id) return http::sendError(res, invalid("invalid participant id"));
  auto info = services_.events->GetParticipantInfo(req.ctx(), *id);
  if (!info) return http::sendError(res, info.error());
  http::sendJSON(res, 200, storage::toJson(*info));
}

}  // namespace evenko::api
