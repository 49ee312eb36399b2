#pragma once
// Mail delivery: two periodic jobs send what registration and verification left
// "pending" — ticket letters (HTML with the QR image inline and the PDF ticket attached)
// and verification codes — one message at a time, paced by a fixed delay, with retries,
// and move each row to "sent" or "failed".
//
// Pacing: `sendDelay` (60 s / emails per minute) before every message but the first of a
// run. Retries: an error containing "invalid address" fails the row at once; a rate-limit
// answer ("rate limit", "too many", "quota", any case) waits attempt × retryDelay; any
// other error waits retryDelay; after the last attempt the row fails with
// "failed after N attempts: <last error>". A run cut off by its context leaves the rows it
// did not finish "pending" for the next run.
//
// The service holds no mutable state; the two jobs may run at the same time.

#include <chrono>
#include <memory>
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
  Status SendSingleTicket(const Context& ctx, const storage::Barcode& b, const storage::Event& e,
                          bool first);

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
  Delivery sendWithRateLimitAndRetry(const Context& ctx, const mail::Message& msg, bool first);

  mail::MailSender& sender_;
  storage::Repo& repo_;
  VerificationService& verification_;
  BarcodeService& barcodes_;
  const MailSettings settings_;
  const std::chrono::nanoseconds sendDelay_;
  std::unique_ptr<MailTemplates> templates_;
};

}  // namespace evenko::service
