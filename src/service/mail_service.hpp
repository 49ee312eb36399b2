#pragma once
// Mail delivery: two periodic jobs send what registration and verification left
// "pending" — ticket letters (HTML with the QR image inline and the PDF ticket attached)
// and verification codes — one message at a time, paced by a fixed delay, with retries,
// and move each row to "sent" or "failed".
//
// Replicas over one database: a job's round runs on one replica at a time (a replica that
// finds the round taken skips it); each letter's row is claimed right before it is sent,
// for `claimTimeout`, and marked after the SMTP server accepted it. A replica that dies
// holds at most its letter in flight: once the claim has passed another replica sends
// it, so no letter is lost, and one the SMTP server had accepted before the death may
// arrive twice. A letter not sent (an error to retry, a run cut off) gives its claim up
// for the next round.
//
// Pacing: `sendDelay` (60 s / emails per minute) between two letters of one job on any
// replica, measured on the database's clock from the job's last letter, also across
// rounds (the first letter of a round waits for what is left of it). Retries: an error containing "invalid address" fails the row at once; a rate-limit
// answer ("rate limit", "too many", "quota", any case) waits attempt × retryDelay; any
// other error waits retryDelay; after the last attempt the row fails with
// "failed after N attempts: <last error>". A run cut off by its context leaves the rows it
// did not finish "pending" for the next run.
//
// The service holds no mutable state; the two jobs may run at the same time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mail/message.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

class BarcodeService;
class VerificationService;

struct MailSettings {
  int emailsPerMinute = 30;        // below 1: no pause between messages
  int retryMaxAttempts = 3;
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(30);
  // How long a letter's claim keeps other replicas off it: longer than one letter with
  // its retries.
  std::chrono::nanoseconds claimTimeout = std::chrono::minutes(10);
};

// The parsed mail templates ("ticket" and "verification"), shared by all runs.
class MailTemplates;

class MailService {
 public:
  // Parses the templates; their failure stops the assembly. All references must outlive
  // the service.
  static Result<std::unique_ptr<MailService>> New(mail::MailSender& sender, storage::Repo& repo,
                                                  VerificationService& verification,
                                                  BarcodeService& barcodes, MailSettings settings);
  ~MailService();

  // The ticket job: every pending ticket, oldest first.
  Status SendBarcodeEmails(const Context& ctx);
  // The verification job: every pending, unexpired, unverified code, newest first.
  Status SendVerificationEmails(const Context& ctx);
  // Renders and sends one ticket letter and records the outcome on the ticket row.
  Status SendSingleTicket(const Context& ctx, const storage::Barcode& b, const storage::Event& e);

  std::chrono::nanoseconds sendDelay() const { return sendDelay_; }

  // The letters as the jobs render them.
  Result<std::string> renderTicket(const storage::Event& e, const std::string& code) const;
  Result<std::string> renderVerification(const std::string& code, SysTime expiredAt) const;

 private:
  MailService(mail::MailSender& sender, storage::Repo& repo, VerificationService& verification,
              BarcodeService& barcodes, MailSettings settings,
              std::unique_ptr<MailTemplates> templates);

  struct Delivery {
    std::optional<Error> error;
    bool permanent = false;
  };
  Delivery sendWithRateLimitAndRetry(const Context& ctx, const mail::Message& msg);
  // Waits until the job's next letter may go; with `take`, also stamps it as sent now.
  Status pace(const Context& ctx, const std::string& job, bool take);
  // The next ticket to send after `afterId`, claimed and paced; nullopt when none is left.
  Result<std::optional<storage::Barcode>> claimTicket(const Context& ctx, std::int64_t afterId);

  mail::MailSender& sender_;
  storage::Repo& repo_;
  VerificationService& verification_;
  BarcodeService& barcodes_;
  const MailSettings settings_;
  const std::chrono::nanoseconds sendDelay_;
  std::unique_ptr<MailTemplates> templates_;
};

}  // namespace evenko::service
