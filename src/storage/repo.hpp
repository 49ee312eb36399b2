#pragma once
// Repo: every storage operation of the server, written once over the engine-neutral SQL
// layer (storage/db.hpp). Repository (SQLite) and PgRepository (PostgreSQL) only pick
// the engine. Every operation takes the caller's context first. A missing row is
// reported by an error kind (mostly ErrNotFound, unwrapped); other failures are wrapped
// with a short phrase naming the step ("insert event: ..."). Lists are never absent:
// no rows is an empty vector. Thread-safe: shared by every request and job.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"

namespace evenko::storage {

class Db;

// The e-mail verification service's view of storage.
class VerificationRepository {
 public:
  virtual ~VerificationRepository() = default;
  virtual Status ConfirmVerificationEmailSent(const Context& ctx, std::int64_t id,
                                              const std::string& code) = 0;
  virtual Status CreateOrUpdateEmailVerification(const Context& ctx, EmailVerification& v) = 0;
  virtual Status DeleteEmailVerification(const Context& ctx, const std::string& email) = 0;
  virtual Result<EmailVerification> GetEmailVerification(const Context& ctx,
                                                         const std::string& email) = 0;
  virtual Result<EmailVerification> GetEmailVerificationByToken(const Context& ctx,
                                                                const std::string& token) = 0;
  virtual Result<std::vector<EmailVerification>> GetNotSentEmailVerifications(
      const Context& ctx) = 0;
  virtual Status UpdateEmailVerification(const Context& ctx, const EmailVerification& v) = 0;
  // Counts one wrong code for the row; returns the new count.
  virtual Result<std::int64_t> IncrementVerificationFailedAttempts(const Context& ctx,
                                                                   std::int64_t id) = 0;
};

// The authentication service's view of storage.
class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  virtual Status CleanupExpiredSessions(const Context& ctx) = 0;
  virtual Status CreateSession(const Context& ctx, const Session& s) = 0;
  virtual Status CreateUser(const Context& ctx, User& u) = 0;
  // Creates the user, or gives an existing one of that login the new hash, in one
  // statement (replicas starting at once write it side by side). Sets u.ID.
  virtual Status UpsertUser(const Context& ctx, User& u) = 0;
  virtual Status DeleteSession(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteUserSessions(const Context& ctx, std::int64_t userId) = 0;
  virtual Result<Session> GetSession(const Context& ctx, const std::string& id) = 0;
  virtual Result<User> GetUserByID(const Context& ctx, std::int64_t id) = 0;
  virtual Result<User> GetUserByLogin(const Context& ctx, const std::string& login) = 0;
  virtual Status UpdateSessionExpiry(const Context& ctx, const std::string& id,
                                     SysTime expiresAt) = 0;
  virtual Status UpdateUserPassword(const Context& ctx, std::int64_t userId,
                                    const std::string& hash) = 0;
};

class Repo : public VerificationRepository, public AuthRepository {
 public:
  // The database must outlive the repository.
  explicit Repo(Db& db) : db_(db) {}
  ~Repo() override = default;

  Db& db() const { return db_; }

  // Runs fn with a repository whose operations all run in one transaction: committed
  // when fn succeeds, rolled back when it fails (fn's error is returned unchanged; a
  // failed begin or commit is the engine's error). Operations that open their own
  // transaction join this one. On SQLite the transaction holds the database's write lock
  // from its start; on PostgreSQL rows are locked as they are written or locked.
  Status InTx(const Context& ctx, const std::function<Status(Repo&)>& fn);

  // ---- events and participants ----
  Status CreateEvent(const Context& ctx, Event& e);
  Status UpdateEvent(const Context& ctx, const Event& e);
  Status DeleteEvent(const Context& ctx, std::int64_t id);
  Result<std::vector<Event>> Events(const Context& ctx, const EventFilters* filters);
  Result<Event> GetEvent(const Context& ctx, std::int64_t id);  // the operation "Event"
  Result<Event> GetActiveEvent(const Context& ctx);
  Result<Event> GetCurrentDayEvent(const Context& ctx);
  // Inserts the registration. An address registered for the event before (deleted or
  // not, letter case compared exactly) stores nothing and fails with ErrUniqueViolation,
  // without failing the transaction it runs in.
  Status CreateEventParticipant(const Context& ctx, std::int64_t eventId, Participant& p);
  // The registration of exactly this address for the event, soft-deleted rows included,
  // locked until the end of the transaction it is read in (PostgreSQL). ErrNotFound when
  // there is none.
  Result<Participant> LockParticipantByEmail(const Context& ctx, std::int64_t eventId,
                                             const std::string& email);
  Result<Participant> GetParticipant(const Context& ctx, std::int64_t id);  // "Participant"
  Result<bool> ParticipantExistsByEmail(const Context& ctx, std::int64_t eventId,
                                        const std::string& email);
  Result<Participant> GetParticipantByEmail(const Context& ctx, std::int64_t eventId,
                                            const std::string& email);
  Status UpdateParticipantVisited(const Context& ctx, std::int64_t participantId,
                                  std::int64_t eventId);
  // The check-in as one conditional write: sets the visit flag of the registration with
  // this id and event only when it is neither checked in nor soft-deleted. Returns the
  // registration as it is after the change (as GetParticipant reads it) when this call
  // checked it in, nullopt when it changed nothing.
  Result<std::optional<Participant>> CheckInParticipant(const Context& ctx,
                                                        std::int64_t participantId,
                                                        std::int64_t eventId);
  // A scan at the entrance: the ticket of `code` for the event (without its image),
  // the registration checked in when this call did it (as CheckInParticipant), and the
  // ticket's event (or why it could not be read). ErrNotFound when no such ticket. On
  // PostgreSQL one statement, one round trip; on SQLite the three statements in turn.
  struct CheckInRead {
    Barcode barcode;
    std::optional<Participant> checkedIn;
    std::optional<Event> event;
    std::optional<Error> eventError;
  };
  Result<CheckInRead> CheckInByCode(const Context& ctx, std::int64_t eventId,
                                    const std::string& code);
  Result<std::vector<Participant>> GetParticipants(const Context& ctx,
                                                   const ParticipantFilters* filters);
  Result<std::int64_t> CountParticipants(const Context& ctx, const ParticipantFilters* filters);
  Result<std::int64_t> CountParticipantsByEvent(const Context& ctx, std::int64_t eventId);
  Result<std::int64_t> CountVisitedParticipantsByEvent(const Context& ctx, std::int64_t eventId);
  Result<std::int64_t> DeleteParticipantsBatch(const Context& ctx,
                                               const std::vector<std::int64_t>& ids);
  Result<ParticipantDetailedInfo> GetParticipantDetailedInfo(const Context& ctx,
                                                             std::int64_t id);
  Result<std::vector<EventParticipantsStat>> GetEventParticipantsStats(const Context& ctx);

  // ---- tickets and e-mail verification ----
  // Inserts the ticket. A code already in use stores nothing and fails with
  // ErrUniqueViolation, without failing the transaction it runs in.
  Status CreateBarcode(const Context& ctx, Barcode& b);
  Status UpdateBarcode(const Context& ctx, const Barcode& b);
  Result<Barcode> GetBarcode(const Context& ctx, std::int64_t id);  // the operation "Barcode"
  Result<Barcode> BarcodeByEventAndCode(const Context& ctx, std::int64_t eventId,
                                        const std::string& code);
  // The same without the ticket image (B64Image empty): what a check-in needs.
  Result<Barcode> BarcodeForCheckIn(const Context& ctx, std::int64_t eventId,
                                    const std::string& code);
  Result<Barcode> ParticipantBarCode(const Context& ctx, std::int64_t participantId);
  Result<std::vector<Barcode>> NotSentBarcodes(const Context& ctx);
  Status ConfirmBarcodeSent(const Context& ctx, std::int64_t id);
  Status MarkBarcodeEmailFailed(const Context& ctx, std::int64_t id, const std::string& error);
  Status CreateOrUpdateEmailVerification(const Context& ctx, EmailVerification& v) override;
  Result<EmailVerification> GetEmailVerification(const Context& ctx,
                                                 const std::string& email) override;
  Result<EmailVerification> GetEmailVerificationByToken(const Context& ctx,
                                                        const std::string& token) override;
  Status UpdateEmailVerification(const Context& ctx, const EmailVerification& v) override;
  Status DeleteEmailVerification(const Context& ctx, const std::string& email) override;
  Result<std::vector<EmailVerification>> GetNotSentEmailVerifications(
      const Context& ctx) override;
  Status ConfirmVerificationEmailSent(const Context& ctx, std::int64_t id,
                                      const std::string& code) override;
  // The marks and the release of a verification letter hold only for the code it carried.
  Status MarkVerificationEmailFailed(const Context& ctx, std::int64_t id, const std::string& code,
                                     const std::string& error);
  Result<std::int64_t> IncrementVerificationFailedAttempts(const Context& ctx,
                                                           std::int64_t id) override;

  // ---- mail delivery shared by replicas ----
  // The mail jobs of every replica over one database take their letters by claims: a
  // claim marks one pending row as being sent until `until` (claimed_until), and a row
  // whose claim has passed (its replica died mid-letter) can be claimed again. A claim
  // passes over rows another transaction is claiming (PostgreSQL SKIP LOCKED; SQLite's
  // one writer takes claims in turn). Sent and failed marks end the claim.
  //
  // Claims the pending ticket of the lowest id above `afterId` that no live claim holds,
  // without its image (B64Image empty); nullopt when there is none.
  Result<std::optional<Barcode>> ClaimPendingBarcode(const Context& ctx, std::int64_t afterId,
                                                     SysTime now, SysTime until);
  // Gives up a claim (a letter not sent this time is left to the next round).
  Status ReleaseBarcodeClaim(const Context& ctx, std::int64_t id);
  // Pending tickets no live claim holds (for the job's log).
  Result<std::int64_t> CountClaimablePendingBarcodes(const Context& ctx, SysTime now);
  // Claims the newest pending, unexpired, unverified code after `after` (created_at, id)
  // in newest-first order (nullopt: from the newest) that no live claim holds; its token
  // is left empty.
  struct VerificationCursor {
    SysTime createdAt;
    std::int64_t id = 0;
  };
  Result<std::optional<EmailVerification>> ClaimPendingVerification(
      const Context& ctx, const std::optional<VerificationCursor>& after, SysTime now,
      SysTime until);
  Status ReleaseVerificationClaim(const Context& ctx, std::int64_t id, const std::string& code);
  Result<std::int64_t> CountClaimablePendingVerifications(const Context& ctx, SysTime now);

  // The database's clock (PostgreSQL clock_timestamp(); SQLite: this process's clock, the
  // one process that writes the file): the one clock of claims and pacing for replicas
  // whose own clocks may differ.
  Result<SysTime> DatabaseNow(const Context& ctx);

  // The pace of a mail job across replicas and rounds: how long before the job's next
  // letter may go, `delay` after its last one on any replica (zero: now). With `take`, a
  // zero answer also stamps this moment as the job's last letter, in one conditional write
  // (a stamp taken meanwhile by another makes the answer the wait it left).
  Result<std::chrono::nanoseconds> MailPace(const Context& ctx, const std::string& job,
                                            std::chrono::nanoseconds delay, bool take);

  // A round of a periodic job that one replica at a time may run. Held until destroyed;
  // ends by itself when the process dies. On PostgreSQL a transaction-scoped advisory
  // lock in a transaction left open on one pool connection (which goes back to the pool
  // when the lock is released, and whose end, with the process, releases it; the pull
  // cursor does not wait for that transaction, which writes nothing); on SQLite an
  // in-process lock.
  class RoundLock {
   public:
    virtual ~RoundLock() = default;
  };
  enum class Round : std::int64_t { TicketMail = 2001, VerificationMail = 2002 };
  // The lock when it was free, nullptr when another holds it.
  Result<std::unique_ptr<RoundLock>> TryLockRound(const Context& ctx, Round round);

  // ---- draw ----
  // Store the pair (event, participant) once: true with the new row's id in the record,
  // false (nothing stored) when the pair was there already.
  Result<bool> SaveWinner(const Context& ctx, Winner& w);
  Result<bool> SaveWinnerExcluded(const Context& ctx, WinnerExcluded& w);
  Result<std::vector<WinnerInfo>> GetWinnersByEvent(const Context& ctx, std::int64_t eventId);
  Result<bool> IsParticipantWinner(const Context& ctx, std::int64_t eventId,
                                   std::int64_t participantId);
  Result<bool> IsParticipantExcluded(const Context& ctx, std::int64_t eventId,
                                     std::int64_t participantId);
  Result<std::vector<Participant>> GetEligibleParticipants(const Context& ctx,
                                                           std::int64_t eventId);
  Result<std::vector<Participant>> GetLastEligibleParticipants(const Context& ctx,
                                                               std::int64_t eventId,
                                                               std::int64_t limit);
  Result<std::int64_t> CountEligibleParticipants(const Context& ctx, std::int64_t eventId);
  // The same pools as ids, and one drawn visitor read as those lists read it.
  Result<std::vector<std::int64_t>> GetEligibleParticipantIDs(const Context& ctx,
                                                              std::int64_t eventId);
  Result<std::vector<std::int64_t>> GetLastEligibleParticipantIDs(const Context& ctx,
                                                                  std::int64_t eventId,
                                                                  std::int64_t limit);
  Result<Participant> GetDrawnParticipant(const Context& ctx, std::int64_t participantId);
  Result<std::vector<Participant>> GetVisitedParticipants(const Context& ctx,
                                                          std::int64_t eventId);

  // ---- car voting ----
  Status CreateCarEvent(const Context& ctx, CarEvent& e);
  Result<CarEvent> GetCarEvent(const Context& ctx, std::int64_t id);
  Result<std::vector<CarEvent>> ListCarEvents(const Context& ctx);
  Status UpdateCarEvent(const Context& ctx, CarEvent& e);
  Status DeleteCarEvent(const Context& ctx, std::int64_t id);
  Result<CarEvent> GetActiveCarEvent(const Context& ctx);
  Status ActivateCarEventTx(const Context& ctx, std::int64_t id);
  Result<std::vector<CarQR>> CreateBlankCarQRs(const Context& ctx, std::int64_t carEventId,
                                               std::int64_t count,
                                               const std::string& sourceInstance);
  Result<CarQR> GetCarQR(const Context& ctx, std::int64_t id);
  Result<std::vector<CarQR>> ListCarQRsByEvent(const Context& ctx, std::int64_t carEventId);
  Status UpdateCarQR(const Context& ctx, std::int64_t id, const std::string& description,
                     const std::optional<std::string>& photo, const std::string& photoMime);
  Status DeleteCarQR(const Context& ctx, std::int64_t id);
  // (already voted, the car QR id voted for)
  Result<std::pair<bool, std::int64_t>> InsertCarVote(const Context& ctx, std::int64_t carEventId,
                                                      std::int64_t carQrId,
                                                      const std::string& voterToken,
                                                      const std::string& voterHash,
                                                      const std::string& sourceInstance);
  Result<std::optional<CarVote>> FindCarVote(const Context& ctx, std::int64_t carEventId,
                                             const std::string& voterToken);
  Result<std::vector<CarVoteResult>> CarVoteResultsByEvent(const Context& ctx,
                                                           std::int64_t carEventId);
  Status SaveCarWinner(const Context& ctx, CarWinner& w);
  Result<CarWinner> GetCarWinner(const Context& ctx, std::int64_t carEventId);

  // ---- synchronisation ----
  Result<std::vector<Participant>> UnsyncedParticipants(const Context& ctx);
  Result<std::vector<Barcode>> UnsyncedBarcodes(const Context& ctx);
  Result<std::vector<Winner>> UnsyncedWinners(const Context& ctx);
  Result<std::vector<WinnerExcluded>> UnsyncedWinnersExcluded(const Context& ctx);
  Result<std::vector<CarEvent>> UnsyncedCarEvents(const Context& ctx);
  Result<std::vector<CarQR>> UnsyncedCarQRs(const Context& ctx);
  Result<std::vector<CarVote>> UnsyncedCarVotes(const Context& ctx);
  Result<std::vector<CarWinner>> UnsyncedCarWinners(const Context& ctx);
  // The long lists of a sync body handed over a row at a time, as they are read.
  using ParticipantFn = std::function<Status(const Participant&)>;
  using BarcodeFn = std::function<Status(const Barcode&)>;
  // How many rows of registrations or tickets ("events_participants", "barcodes") are
  // unsynced, or changed after since: the size of a body about to be written.
  Result<std::int64_t> CountUnsynced(const Context& ctx, std::string_view table);
  Result<std::int64_t> CountModifiedSince(const Context& ctx, std::string_view table,
                                          SysTime since);
  // The unsynced rows in the order of change, `limit` of them at most (0: all).
  Status EachUnsyncedParticipant(const Context& ctx, std::size_t limit, const ParticipantFn& each);
  Status EachUnsyncedBarcode(const Context& ctx, std::size_t limit, const BarcodeFn& each);
  Status EachParticipantModifiedSince(const Context& ctx, SysTime since,
                                      const ParticipantFn& each);
  Status EachBarcodeModifiedSince(const Context& ctx, SysTime since, const BarcodeFn& each);
  Result<std::vector<Event>> EventsModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<Participant>> ParticipantsModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<Barcode>> BarcodesModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<CarEvent>> CarEventsModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<CarQR>> CarQRsModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<CarVote>> CarVotesModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<CarWinner>> CarWinnersModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<Winner>> WinnersModifiedSince(const Context& ctx, SysTime since);
  Result<std::vector<WinnerExcluded>> WinnersExcludedModifiedSince(const Context& ctx,
                                                                   SysTime since);
  Status UpsertEvent(const Context& ctx, const Event& e);
  Status UpsertParticipant(const Context& ctx, const Participant& p);
  Status UpsertBarcode(const Context& ctx, const Barcode& b);
  // The same merges for many rows, a few statements per thousands of rows (the list goes
  // to the database as one JSON parameter). Participants: of rows with the same
  // (event_id, email) the newest counts, checked in when any copy is. Tickets: each one's
  // participant is found here by (event_id, participant_email); the tickets whose
  // participant is missing are not stored and are returned, and so are the tickets whose
  // code is stored here for another visitor (a code belongs to one visitor forever: such a
  // ticket is never moved), with who holds the code.
  Status UpsertParticipants(const Context& ctx, const std::vector<Participant>& list);
  struct TakenCode {
    Barcode incoming;
    std::string holder;  // "event=3 email=a@x.org"
  };
  struct BarcodeMerge {
    std::vector<Barcode> skipped;  // no such participant here
    std::vector<TakenCode> taken;  // the code belongs to another visitor here
  };
  Result<BarcodeMerge> UpsertBarcodes(const Context& ctx, const std::vector<Barcode>& list);
  // The instances that push here, one per letter their ticket codes begin with: records
  // (or refreshes) instanceId under `letter`; when another instance id holds the letter,
  // ErrInstanceLetterTaken "instance letter V is already used by venue-a: give this
  // instance an id that begins with another letter".
  Status RegisterSyncInstance(const Context& ctx, const std::string& instanceId,
                              const std::string& letter);
  // Rows a sync refused rather than move a key to another row, kept for the organisers;
  // the same refusal from the same instance is kept once.
  struct SyncConflict {
    std::string Kind;  // "ticket_code", "two_votes"
    std::int64_t EventID = 0;  // 0 for a car show's
    std::string Key, Stored, Incoming, InstanceID;
    std::string StoredInstance;  // who holds the stored side
    std::optional<SysTime> StoredAt, IncomingAt;
    std::optional<std::int64_t> CarEventID;
  };
  Status RecordSyncConflicts(const Context& ctx, const std::vector<SyncConflict>& list);
  // Who issued a stored ticket (its visitor's instance) and when; nothing for no such code.
  Result<std::optional<std::pair<std::string, SysTime>>> TicketOrigin(const Context& ctx,
                                                                      const std::string& code);
  // Check-ins a push reports from instanceId (rows with EventVisited), one row per visitor
  // and instance; a visitor already checked in here whom no instance reported before is
  // entered first under ownId, so that a second place shows.
  Status RecordCheckins(const Context& ctx, const std::string& instanceId,
                        const std::string& ownId, const std::vector<Participant>& rows);
  // The organisers' conflict report of an event (or, with carEventId, a car show): refused
  // ticket codes and votes, visitors with tickets from two instances, visitors checked in
  // at two instances. Each side names its instance (codes' letters name their issuer:
  // `issuers` maps a letter to an instance id) and its time.
  struct ConflictSide {
    std::string Instance;
    std::optional<SysTime> At;
    std::string Detail;
  };
  struct ConflictRow {
    std::string Kind, Key;
    ConflictSide First, Second;
  };
  Result<std::vector<ConflictRow>> SyncConflictReport(const Context& ctx,
                                                      std::optional<std::int64_t> eventId,
                                                      std::optional<std::int64_t> carEventId,
                                                      const std::string& ownId);
  // A venue's sync status, one JSON text kept across restarts (empty when none).
  Result<std::string> GetSyncStatus(const Context& ctx);
  Status SetSyncStatus(const Context& ctx, const std::string& body);
  Status UpsertWinner(const Context& ctx, const Winner& w);
  Status UpsertWinnerExcluded(const Context& ctx, const WinnerExcluded& w);
  Status UpsertCarEvent(const Context& ctx, const CarEvent& e);
  Status UpsertCarQR(const Context& ctx, const CarQR& q);
  Status UpsertCarVote(const Context& ctx, const CarVote& v);
  Status UpsertCarWinner(const Context& ctx, const CarWinner& w);
  Status MarkSynced(const Context& ctx, const std::string& table,
                    const std::vector<std::int64_t>& ids);
  // Marks pushed rows as sent, each given as (id, the change count that was sent): a row
  // changed after it was read for the push (its count moved on) stays unsynced, whatever
  // the clocks say. Failure: "mark %s synced: %w".
  Status MarkPushed(const Context& ctx, const std::string& table,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& rows);
  // The server_time of a pull answer, read before the pull's rows: every row whose
  // write commits later carries a later change stamp.
  Result<SysTime> PullServerTime(const Context& ctx);
  // True when an event with this id exists.
  Result<bool> EventExists(const Context& ctx, std::int64_t id);
  Result<SysTime> GetPullCursor(const Context& ctx);
  Status SetPullCursor(const Context& ctx, SysTime t);
  Result<std::string> LookupParticipantEmail(const Context& ctx, std::int64_t participantId);
  Result<std::int64_t> LookupParticipantIDByEmail(const Context& ctx, std::int64_t eventId,
                                                  const std::string& email);
  Result<CarEvent> GetCarEventByExternalID(const Context& ctx, const std::string& externalId);
  Result<CarQR> GetCarQRByExternalID(const Context& ctx, const std::string& externalId);

  // ---- accounts, sessions and tasks ----
  Status CreateUser(const Context& ctx, User& u) override;
  Status UpsertUser(const Context& ctx, User& u) override;
  Status UpdateUserPassword(const Context& ctx, std::int64_t userId,
                            const std::string& hash) override;
  Result<User> GetUserByLogin(const Context& ctx, const std::string& login) override;
  Result<User> GetUserByID(const Context& ctx, std::int64_t id) override;
  Status CreateSession(const Context& ctx, const Session& s) override;
  Result<Session> GetSession(const Context& ctx, const std::string& id) override;
  Status UpdateSessionExpiry(const Context& ctx, const std::string& id,
                             SysTime expiresAt) override;
  Status DeleteSession(const Context& ctx, const std::string& id) override;
  Status DeleteUserSessions(const Context& ctx, std::int64_t userId) override;
  Status CleanupExpiredSessions(const Context& ctx) override;

  // ---- gate passes (repo_gate.cpp) ----
  // Stores the pass (EventID, Label, ExpiresAt) with its secret's digest; sets ID and
  // CreatedAt.
  Status CreateGatePass(const Context& ctx, GatePass& p, const std::string& tokenHash);
  Result<GatePass> GetGatePass(const Context& ctx, std::int64_t id);
  // The passes in force (not revoked, not expired) of one event, or of all with 0.
  Result<std::vector<GatePass>> ListGatePasses(const Context& ctx, std::int64_t eventId);
  Result<bool> RevokeGatePass(const Context& ctx, std::int64_t id);
  Result<std::int64_t> CreateGateSession(const Context& ctx, const std::string& idHash,
                                         const std::string& tokenHash);
  Result<GateScope> GetGateSession(const Context& ctx, const std::string& idHash);
  Status TouchGatePass(const Context& ctx, std::int64_t id);
  Status DeleteGateSession(const Context& ctx, const std::string& idHash);

  // ---- live messages ----
  // PostgreSQL's NOTIFY of `payload` on `channel` (pg_notify): it reaches every session
  // listening there when the statement's transaction commits, at once outside of one.
  // Fails on SQLite ("live messages: PostgreSQL only") and when the database does.
  Status PublishLive(const Context& ctx, std::string_view channel, const std::string& payload);

  Status CreateTask(const Context& ctx, const std::string& name, const std::string& description);
  Result<Task> GetTaskByName(const Context& ctx, const std::string& name);
  Result<std::vector<Task>> GetPendingTasks(const Context& ctx);
  Status UpdateTaskStarted(const Context& ctx, const std::string& name);
  Status UpdateTaskCompleted(const Context& ctx, const std::string& name);
  Status UpdateTaskFailed(const Context& ctx, const std::string& name, const std::string& error);

 private:
  Db& db_;
};

// The SQLite repository (offline instances) and the PostgreSQL one (online instances):
// the same operations; the engine differences live in the database's dialect.
class Repository : public Repo {
 public:
  using Repo::Repo;
};

class PgRepository : public Repo {
 public:
  using Repo::Repo;
};

}  // namespace evenko::storage
