/*
 * Sends pending ticket and verification letters in two jobs built on the same loop: take the
 * round, count the waiting rows for the log, then pace, claim, render, send and record one letter
 * at a time until no row can be claimed. sendWithRateLimitAndRetry sorts each outcome into sent,
 * permanently failed or cut off, and the callers turn that into a sent row, a failed row or a
 * released claim. Errors of single letters are collected and the loop goes on, while errors of
 * pacing or claiming end it.
 */
#include "service/mail_service.hpp"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <map>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"
#include "log/log.hpp"
#include "service/barcode_service.hpp"
#include "service/verification_service.hpp"

namespace evenko::service {

namespace mu = kainjow::mustache;

namespace {

// The rows of mail_pace: one pace per job.
const std::string kTicketJob = "send_barcode_emails";
const std::string kVerificationJob = "send_verification_emails";

// Works on the error's text, lower-cased first, so "Too Many Requests" matches "too many".
bool isRateLimit(const std::string& text) {
  std::string lower = str::toLower(text);
  return lower.find("rate limit") != std::string::npos ||
         lower.find("too many") != std::string::npos || lower.find("quota") != std::string::npos;
}

}  // namespace

// Holds mutexes, so it can be neither copied nor moved; parse builds it on the heap and hands over
// the pointer.
class MailTemplates {
 public:
  static Result<std::unique_ptr<MailTemplates>> parse() {
    auto t = std::unique_ptr<MailTemplates>(new MailTemplates());
    // Each name is paired with the address of the member it fills: "ticket" loads mail/ticket.html
    // into t->ticket. The first missing or malformed template ends the parse.
    for (auto [name, slot] : {std::pair{"ticket", &t->ticket}, std::pair{"verification", &t->verification}}) {
      const auto* file = embedded::find(embedded::assets(), fmt::format("mail/{}.html", name));
      if (!file) return failMsg(fmt::format("parse {} email template: missing", name));
      *slot = std::make_unique<mu::mustache>(std::string(file->data));
      if (!(*slot)->is_valid()) {
        return failMsg(fmt::format("parse {} email template: {}", name, (*slot)->error_message()));
      }
    }
    return t;
  }

  std::unique_ptr<mu::mustache> ticket;
  std::unique_ptr<mu::mustache> verification;

  // Rendering is read-only on the parsed template, but the library keeps no promise of
  // thread safety; one lock per template keeps concurrent runs correct.
  std::mutex ticketMu, verificationMu;
};

// A rate below 1 gives a zero delay, which also keeps the division away from zero; 30 letters per
// minute give 60 s / 30 = 2 s.
MailService::MailService(mail::MailSender& sender, storage::Repo& repo,
                         VerificationService& verification, BarcodeService& barcodes,
                         MailSettings settings, std::unique_ptr<MailTemplates> templates)
    : sender_(sender),
      repo_(repo),
      verification_(verification),
      barcodes_(barcodes),
      settings_(settings),
      sendDelay_(settings.emailsPerMinute < 1
                     ? std::chrono::nanoseconds(0)
                     : std::chrono::nanoseconds(std::chrono::minutes(1)) / settings.emailsPerMinute),
      templates_(std::move(templates)) {}

// Defined here because the header only declares MailTemplates, and unique_ptr needs the complete
// type to delete it.
MailService::~MailService() = default;

Result<std::unique_ptr<MailService>> MailService::New(mail::MailSender& sender,
                                                      storage::Repo& repo,
                                                      VerificationService& verification,
                                                      BarcodeService& barcodes,
                                                      MailSettings settings) {
  auto templates = MailTemplates::parse();
  if (!templates) return fail(templates.error());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<MailService>(new MailService(sender, repo, verification, barcodes,
                                                      settings, std::move(*templates)));
}

Result<std::string> MailService::renderTicket(const storage::Event& e,
                                              const std::string& code) const {
  mu::data d;
  d.set("EventName", e.Name);
  d.set("EventDate", formatYearFirst(e.StartsAt));
  d.set("EventDescription", e.Description);
  d.set("Code", code);
  // Held until the return: the validity check and the error message read the same shared template
  // that render has just used.
  std::lock_guard l(templates_->ticketMu);
  std::string out = templates_->ticket->render(d);
  if (!templates_->ticket->is_valid()) return failMsg(templates_->ticket->error_message());
  return out;
}

Result<std::string> MailService::renderVerification(const std::string& code,
                                                    SysTime expiredAt) const {
  mu::data d;
  d.set("Code", code);
  d.set("ExpiredAt", formatDayFirst(expiredAt));
  std::lock_guard l(templates_->verificationMu);
  std::string out = templates_->verification->render(d);
  if (!templates_->verification->is_valid()) {
    return failMsg(templates_->verification->error_message());
  }
  return out;
}

// Returns no error when the letter was sent, a permanent error when retrying is pointless or used
// up, and a non-permanent one when the context ended during a wait. retryMaxAttempts must be at
// least 1, since with 0 the loop is skipped and the letter counts as permanently failed without a
// send.
MailService::Delivery MailService::sendWithRateLimitAndRetry(const Context& ctx,
                                                             const mail::Message& msg) {
  Error last;
  for (int attempt = 1; attempt <= settings_.retryMaxAttempts; ++attempt) {
    auto st = sender_.Send(ctx, msg);
    if (st) return {};
    last = st.error();
    // Another attempt cannot mend an address, so this returns before any wait. Unlike the
    // rate-limit check, the match is case-sensitive.
    if (last.text().find("invalid address") != std::string::npos) return {last, true};
    // Leaves before the wait, as no attempt would follow it.
    if (attempt == settings_.retryMaxAttempts) break;
    std::chrono::nanoseconds wait = settings_.retryDelay;
    if (isRateLimit(last.text())) {
      // The wait grows with the attempt number: with a 30 s delay and three attempts it is 30 s,
      // then 60 s.
      wait = settings_.retryDelay * attempt;
      log::warn(ctx, "rate limit detected, retrying after backoff",
                {{"attempt", attempt},
                 {"max_attempts", settings_.retryMaxAttempts},
                 {"backoff_delay", formatDuration(wait)},
                 {"error", log::errValue(last)}});
    } else {
      log::warn(ctx, "email send failed, retrying",
                {{"attempt", attempt},
                 {"max_attempts", settings_.retryMaxAttempts},
                 {"error", log::errValue(last)}});
    }
    // A false result means the context ended; permanent stays false so that the row is not marked
    // failed for a run that was merely cut off.
    if (!ctx.sleep_for(wait)) return {ctx.err(), false};
  }
  return {wrap(last, "failed after {} attempts", settings_.retryMaxAttempts), true};
}

// Success means the outcome was recorded, not that the letter went: a permanently failed letter
// also returns success once its row is marked. On an error the row is left as it was, and giving
// up the claim is the caller's task.
Status MailService::SendSingleTicket(const Context& ctx, const storage::Barcode& b,
                                     const storage::Event& e) {
  auto png = barcodes_.GenerateBarcodeImage(b);
  if (!png) return fail(wrap(png.error(), "generate barcode image"));
  auto pdf = barcodes_.GenerateTicketPDF(b, e);
  if (!pdf) return fail(wrap(pdf.error(), "generate pdf ticket"));
  auto html = renderTicket(e, b.Code);
  if (!html) return fail(wrap(html.error(), "render ticket email template"));
  mail::Message msg;
  msg.To = {b.ParticipantEmail};
  msg.Subject = "Билет на мероприятие - " + e.Name;
  msg.Body = std::move(*html);
  // An HTML body refers to an inline image by its content id, so "qrcode" has to agree with the
  // ticket template.
  msg.EmbeddedImages.push_back(
      {.ContentID = "qrcode", .Data = std::move(*png), .Filename = fmt::format("qrcode-{}.png", b.ID)});
  msg.Attachments.push_back({.Data = std::move(*pdf), .Filename = fmt::format("ticket-{}.pdf", b.Code)});

  auto delivery = sendWithRateLimitAndRetry(ctx, msg);
  // The cut-off case is handled first, so the block below sees permanent errors only.
  if (delivery.error && !delivery.permanent) return fail(wrap(*delivery.error, "send email"));
  if (delivery.error) {
    log::warn(ctx, "marking barcode email as failed",
              {{"barcode_id", b.ID},
               {"email", b.ParticipantEmail},
               {"error", log::errValue(*delivery.error)}});
    if (auto st = repo_.MarkBarcodeEmailFailed(ctx, b.ID, delivery.error->text()); !st) {
      return fail(wrap(st.error(), "mark barcode email failed"));
    }
    return {};
  }
  // The letter has already gone at this point. An error here makes SendBarcodeEmails release the
  // claim, so the same ticket may be sent again.
  if (auto st = repo_.ConfirmBarcodeSent(ctx, b.ID); !st) {
    return fail(wrap(st.error(), "confirm barcode sent"));
  }
  log::info(ctx, "ticket email sent successfully", {{"barcode_id", b.ID}, {"email", b.ParticipantEmail}});
  return {};
}

namespace {

// Folds the list from the left into one error with a text per line; an empty list is success and a
// single error comes back unchanged. Each new Error is made from text alone, so the kinds of both
// sides are absorbed into it explicitly.
Status joined(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  Error all = errors.front();
  for (std::size_t i = 1; i < errors.size(); ++i) {
    Error next = Error::msg(all.text() + "\n" + errors[i].text());
    next.absorbKinds(all).absorbKinds(errors[i]);
    all = std::move(next);
  }
  return fail(all);
}

}  // namespace

Status MailService::pace(const Context& ctx, const std::string& job, bool take) {
  if (sendDelay_ <= std::chrono::nanoseconds::zero()) return {};
  for (;;) {
    auto wait = repo_.MailPace(ctx, job, sendDelay_, take);
    if (!wait) return fail(wrap(wait.error(), "pace"));
    if (*wait <= std::chrono::nanoseconds::zero()) return {};
    // sleep_for returns false only with the context ended, which is what allows err() to be
    // dereferenced.
    if (!ctx.sleep_for(*wait)) return fail(*ctx.err());
  }
}

Result<std::optional<storage::Barcode>> MailService::claimTicket(const Context& ctx,
                                                                 std::int64_t afterId) {
  // The pace is waited for before the claim, so that a claim is taken right before its
  // letter goes and a replica that dies holds at most the letter in flight.
  if (auto st = pace(ctx, kTicketJob, false); !st) return fail(st.error());
  // Read after the pause, so the claim's timeout is not shortened by the waiting. Using the
  // database's clock gives replicas one common time for their claims.
  auto now = repo_.DatabaseNow(ctx);
  if (!now) return fail(now.error());
  auto b = repo_.ClaimPendingBarcode(ctx, afterId, *now, *now + settings_.claimTimeout);
  if (!b) return fail(wrap(b.error(), "claim"));
  // The pace is stamped only when a ticket was claimed; an empty queue uses up no sending slot.
  if (*b) {
    // The release runs on a background context because the job's own may be the reason pace
    // failed.
    if (auto st = pace(ctx, kTicketJob, true); !st) {
      (void)repo_.ReleaseBarcodeClaim(Context::background(), (*b)->ID);
      return fail(st.error());
    }
  }
  return b;
}

Status MailService::SendBarcodeEmails(const Context& ctx) {
  auto round = repo_.TryLockRound(ctx, storage::Repo::Round::TicketMail);
  if (!round) return fail(wrap(round.error(), "take ticket mail round"));
  // A round held elsewhere is a normal result, not an error.
  if (!*round) {
    log::debug(ctx, "ticket mail round skipped: another replica runs it");
    return {};
  }
  auto now = repo_.DatabaseNow(ctx);
  if (!now) return fail(wrap(now.error(), "fetch not sent barcodes"));
  // The count serves the log and the progress figure only; the loop ends when a claim finds
  // nothing.
  auto total = repo_.CountClaimablePendingBarcodes(ctx, *now);
  if (!total) return fail(wrap(total.error(), "fetch not sent barcodes"));
  log::info(ctx, fmt::format("found {} barcodes to send (rate limit: {} emails/min)", *total,
                             settings_.emailsPerMinute));
  std::vector<Error> errors;
  // Events loaded in this run, by id, so that many tickets of one event cost a single successful
  // lookup.
  std::map<std::int64_t, storage::Event> events;
  std::int64_t after = 0;
  for (std::int64_t i = 1;; ++i) {
    if (auto e = ctx.err()) {
      // A send cut off by the context has already left its error in the list, so the context's own
      // is added only to an empty one.
      if (errors.empty()) errors.push_back(*e);
      break;
    }
    auto claimed = claimTicket(ctx, after);
    // Ends the run instead of going on: the cursor has not moved, so the next pass would only
    // repeat the failed step.
    if (!claimed) {
      errors.push_back(wrap(claimed.error(), "fetch not sent barcodes"));
      break;
    }
    if (!*claimed) break;
    const auto& b = **claimed;
    // Moved before anything can fail, so a ticket released below is not picked again in this run.
    after = b.ID;
    // Rows may be added after the count, so the total shown is never below the current number: the
    // sixth of 5 reads 6/6.
    log::info(ctx, "send barcode email",
              {{"barcode_id", b.ID},
               {"participant_id", b.ParticipantID},
               {"event_id", b.EventID},
               {"progress", fmt::format("{}/{}", i, std::max<std::int64_t>(i, *total))}});
    auto it = events.find(b.EventID);
    if (it == events.end()) {
      auto event = repo_.GetEvent(ctx, b.EventID);
      // A failed lookup is not cached; the next ticket of the same event tries it again.
      if (!event) {
        errors.push_back(wrap(event.error(), "get event {} for barcode {}", b.EventID, b.ID));
        (void)repo_.ReleaseBarcodeClaim(Context::background(), b.ID);
        continue;
      }
      it = events.emplace(b.EventID, std::move(*event)).first;
    }
    if (auto st = SendSingleTicket(ctx, b, it->second); !st) {
      errors.push_back(wrap(st.error(), "send ticket for barcode {}", b.ID));
      // Not sent this time (or not known to be): the next round tries again.
      (void)repo_.ReleaseBarcodeClaim(Context::background(), b.ID);
    }
  }
  return joined(errors);
}

// Follows the ticket job, but paces and claims inside the loop and records the outcome itself. A
// row is addressed by its id together with its code.
Status MailService::SendVerificationEmails(const Context& ctx) {
  auto round = repo_.TryLockRound(ctx, storage::Repo::Round::VerificationMail);
  if (!round) return fail(wrap(round.error(), "take verification mail round"));
  if (!*round) {
    log::debug(ctx, "verification mail round skipped: another replica runs it");
    return {};
  }
  auto now = repo_.DatabaseNow(ctx);
  if (!now) return fail(wrap(now.error(), "fetch not sent verifications"));
  auto total = repo_.CountClaimablePendingVerifications(ctx, *now);
  if (!total) return fail(wrap(total.error(), "fetch not sent verifications"));
  log::info(ctx, fmt::format("found {} verification emails to send (rate limit: {} emails/min)",
                             *total, settings_.emailsPerMinute));
  std::vector<Error> errors;
  // Empty for the first claim, which therefore starts at the newest code.
  std::optional<storage::Repo::VerificationCursor> after;
  for (std::int64_t i = 1;; ++i) {
    if (auto e = ctx.err()) {
      errors.push_back(*e);
      break;
    }
    if (auto st = pace(ctx, kVerificationJob, false); !st) {
      errors.push_back(st.error());
      break;
    }
    // Taken anew for each letter, since the time read before the loop grows stale as the run waits
    // and sends.
    auto claimNow = repo_.DatabaseNow(ctx);
    if (!claimNow) {
      errors.push_back(wrap(claimNow.error(), "fetch not sent verifications"));
      break;
    }
    auto claimed = repo_.ClaimPendingVerification(ctx, after, *claimNow,
                                                  *claimNow + settings_.claimTimeout);
    if (!claimed) {
      errors.push_back(wrap(claimed.error(), "fetch not sent verifications"));
      break;
    }
    if (!*claimed) break;
    const auto& v = **claimed;
    // Creation time alone could be shared by two codes; the id tells them apart, so neither is
    // skipped or repeated.
    after = storage::Repo::VerificationCursor{v.CreatedAt, v.ID};
    // Stamped before rendering, so a letter that fails to render uses up a sending slot too.
    if (auto st = pace(ctx, kVerificationJob, true); !st) {
      (void)repo_.ReleaseVerificationClaim(Context::background(), v.ID, v.Code);
      errors.push_back(st.error());
      break;
    }
    log::info(ctx, "send verification email",
              {{"verification_id", v.ID},
               {"email", v.Email},
               {"progress", fmt::format("{}/{}", i, std::max<std::int64_t>(i, *total))}});
    auto html = renderVerification(v.Code, v.ExpiredAt);
    if (!html) {
      errors.push_back(wrap(html.error(), "render verification email template for {}", v.Email));
      (void)repo_.ReleaseVerificationClaim(Context::background(), v.ID, v.Code);
      continue;
    }
    mail::Message msg;
    msg.To = {v.Email};
    msg.Subject = "Код подтверждения email";
    msg.Body = std::move(*html);
    auto delivery = sendWithRateLimitAndRetry(ctx, msg);
    // Marking the row settles it, so the claim is not released. If marking fails, the error is
    // kept and the claim is left to run out.
    if (delivery.error && delivery.permanent) {
      log::warn(ctx, "marking verification email as failed",
                {{"verification_id", v.ID},
                 {"email", v.Email},
                 {"error", log::errValue(*delivery.error)}});
      if (auto st = repo_.MarkVerificationEmailFailed(ctx, v.ID, v.Code,
                                                      delivery.error->text()); !st) {
        errors.push_back(wrap(st.error(), "mark verification email failed for {}", v.ID));
      }
      continue;
    }
    // Only a cut-off send gets here; releasing the claim lets the next run take the row at once.
    if (delivery.error) {
      errors.push_back(wrap(*delivery.error, "{}", v.Email));
      (void)repo_.ReleaseVerificationClaim(Context::background(), v.ID, v.Code);
      continue;
    }
    // The letter has gone, so a failed confirmation does not release the claim: the row stays held
    // until claimTimeout passes.
    if (auto st = repo_.ConfirmVerificationEmailSent(ctx, v.ID, v.Code); !st) {
      errors.push_back(wrap(st.error(), "confirm verification email sent for verification {}", v.ID));
      continue;
    }
    log::info(ctx, "verification email sent successfully", {{"verification_id", v.ID}, {"email", v.Email}});
  }
  return joined(errors);
}

}  // namespace evenko::service
