#include "service/barcode_service.hpp"

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "service/qr_image.hpp"

namespace evenko::service {

Result<std::string> BarcodeService::GenerateCode(std::int64_t eventId) const {
  if (instanceID_.empty()) {
    return fail(wrap(Error::msg("instance_id cannot be empty"), "format instance_id"));
  }
  char instance = instanceID_.front();
  if (instance >= 'a' && instance <= 'z') instance = static_cast<char>(instance - 'a' + 'A');
  if (!((instance >= 'A' && instance <= 'Z') || (instance >= '0' && instance <= '9'))) {
    // The byte is taken as the character of that code point (Latin-1), upper-cased.
    char32_t shown = static_cast<unsigned char>(instance);
    if ((shown >= 0xE0 && shown <= 0xFE && shown != 0xF7)) shown -= 0x20;
    std::string text;
    str::appendRune(text, shown);
    return fail(wrap(Error::msg("instance_id must be alphanumeric, got: " + text),
                     "format instance_id"));
  }
  if (eventId <= 0) {
    return fail(wrap(Error::msg(fmt::format("event_id must be positive, got: {}", eventId)),
                     "format event_id"));
  }
  if (eventId >= 1000) {
    return fail(wrap(Error::msg(fmt::format("event_id too large (max 999), got: {}", eventId)),
                     "format event_id"));
  }
  unsigned char bytes[4];
  random::fill(bytes, sizeof bytes);
  std::string code = fmt::format("{}{:03d}", instance, eventId);
  for (unsigned char b : bytes) code += static_cast<char>('0' + b % 10);
  return code;
}

Result<std::string> BarcodeService::GenerateBarcodeImage(const storage::Barcode& b) const {
  return qrPNG(b.Code, kQRImageSize);
}

Result<storage::Barcode> BarcodeService::create(const Context& ctx, std::int64_t eventId,
                                                std::int64_t participantId,
                                                const std::string& email, const char* status) {
  std::string code;
  bool free = false;
  for (int attempt = 0; attempt < kMaxCodeAttempts && !free; ++attempt) {
    auto candidate = GenerateCode(eventId);
    if (!candidate) return fail(wrap(candidate.error(), "generate code"));
    auto existing = repo_.BarcodeByEventAndCode(ctx, eventId, *candidate);
    if (!existing) {
      if (!existing.error().is(ErrNotFound)) {
        return fail(wrap(existing.error(), "check code uniqueness"));
      }
      code = std::move(*candidate);
      free = true;
    }
  }
  if (!free) {
    return failMsg(fmt::format("failed to generate unique code after {} attempts",
                               kMaxCodeAttempts));
  }
  storage::Barcode b;
  b.EventID = eventId;
  b.ParticipantID = participantId;
  b.ParticipantEmail = email;
  b.Code = std::move(code);
  b.EmailStatus = status;
  auto png = GenerateBarcodeImage(b);
  if (!png) return fail(wrap(png.error(), "generate barcode image"));
  b.B64Image = base64::encode(*png);
  if (auto st = repo_.CreateBarcode(ctx, b); !st) return fail(wrap(st.error(), "create barcode"));
  return b;
}

Result<storage::Barcode> BarcodeService::CreateParticipantBarcode(const Context& ctx,
                                                                  std::int64_t eventId,
                                                                  std::int64_t participantId,
                                                                  const std::string& email) {
  return create(ctx, eventId, participantId, email, "pending");
}

Result<storage::Barcode> BarcodeService::CreateParticipantBarcodeNoEmail(
    const Context& ctx, std::int64_t eventId, std::int64_t participantId,
    const std::string& email) {
  return create(ctx, eventId, participantId, email, "sent");
}

BarcodeService::CheckIn BarcodeService::ValidateAndUseBarcode(const Context& ctx,
                                                              std::int64_t eventId,
                                                              const std::string& code) {
  auto barcode = repo_.BarcodeByEventAndCode(ctx, eventId, code);
  if (!barcode) {
    return {std::nullopt,
            wrap(barcode.error(), "fetch barcode for event {} and code {}", eventId, code)};
  }
  auto participant = repo_.GetParticipant(ctx, barcode->ParticipantID);
  if (!participant) {
    return {std::nullopt,
            wrap(participant.error(), "fetch participant {}", barcode->ParticipantID)};
  }
  if (participant->DeletedAt) return {std::move(*barcode), Error::of(ErrParticipantDeleted)};
  if (participant->EventVisited) {
    return {std::move(*barcode), Error::of(ErrParticipantAlreadyVisited)};
  }
  if (auto st = repo_.UpdateParticipantVisited(ctx, participant->ID, barcode->EventID); !st) {
    return {std::nullopt, wrap(st.error(), "update participant {} visited", participant->ID)};
  }
  return {std::move(*barcode), std::nullopt};
}

Result<storage::Barcode> BarcodeService::GetBarcode(const Context& ctx, std::int64_t id) {
  return repo_.GetBarcode(ctx, id);
}

Result<storage::Barcode> BarcodeService::GetBarcodeByEventAndCode(const Context& ctx,
                                                                  std::int64_t eventId,
                                                                  const std::string& code) {
  return repo_.BarcodeByEventAndCode(ctx, eventId, code);
}

}  // namespace evenko::service
