#pragma once
// Gate passes: an organiser hands a phone at the entrance a pass for one event (a secret
// shown once, as a QR code), and the phone that opens it gets a session that may scan and
// register for that event only. The secret and the session ids are stored as digests; a
// revoked or expired pass ends its sessions at their next request. Passes and their
// sessions belong to this instance (never synced). No mutable state: shared by all request
// threads.
//
// Errors: an unknown event is ErrNotFound "event not found"; a past or too distant expiry
// and a label too long or holding control characters are ErrValidation; opening an
// unknown, revoked or expired pass is ErrNotFound "gate pass not found or no longer valid".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/auth.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

// The first character of a gate session's id, telling it from an organiser's.
inline constexpr char kGateSessionMark = 'g';

struct IssuedGatePass {
  storage::GatePass pass;
  std::string token;  // shown once, never stored
};

class GatePassService {
 public:
  explicit GatePassService(storage::Repo& repo) : repo_(repo) {}

  // A new pass for the event; without `expiresAt` it lasts until the end of the local day.
  // Expiry must be ahead, and within 31 days.
  Result<IssuedGatePass> Issue(const Context& ctx, std::int64_t eventId, std::string label,
                               std::optional<SysTime> expiresAt);
  Result<std::vector<storage::GatePass>> List(const Context& ctx, std::int64_t eventId);
  // Revokes the pass and ends its sessions; ErrNotFound for an unknown id.
  Status Revoke(const Context& ctx, std::int64_t id);
  // A session id for the pass's secret, and the pass.
  Result<std::pair<std::string, storage::GatePass>> Open(const Context& ctx,
                                                         const std::string& token);
  // The scope of a live gate session (id starting with kGateSessionMark). Notes the
  // pass's last activity at most once a minute.
  Result<http::Principal> Validate(const Context& ctx, const std::string& sessionId);
  Status Close(const Context& ctx, const std::string& sessionId);
  Result<storage::GatePass> Get(const Context& ctx, std::int64_t id);

 private:
  storage::Repo& repo_;
};

}  // namespace evenko::service
