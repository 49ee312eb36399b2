/*
 * Keeps the live and remembered state of the sync link behind one mutex and turns it into JSON. A
 * run opens with begin, adds to its counters and phase while it goes on, and closes with finish,
 * which copies it into the last run. view builds the status object from that state, and saved
 * reuses it to make the text that restore reads back in a later process. The refused rows are kept
 * across runs, newest first and capped in number.
 */
#include "service/sync_status.hpp"

#include "core/json.hpp"

namespace evenko::service {

namespace bj = boost::json;

namespace {

bj::value timeValue(const std::optional<SysTime>& t) {
  if (!t) return nullptr;
  return bj::value(formatRFC3339(*t));
}

// A missing key, a value that is not a string and text that does not parse all give nullopt, so a
// damaged saved state costs single fields and not the whole restore.
std::optional<SysTime> timeOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = parseRFC3339(std::string_view(v->as_string()));
  if (!t) return std::nullopt;
  return *t;
}

// Only a number held as int64 counts; a double such as 5.0 or a uint64 gives 0, as a missing key
// does.
std::int64_t intOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Resets the counters and the remote error, so neither leaks into the new run. The last run, last
// success and refused rows stay, and view still shows them while this run goes on.
void SyncLinkState::begin() {
  std::lock_guard lock(m_);
  running_ = true;
  phase_ = "push";
  current_ = Run{};
  current_.startedAt = nowUtc();
  remoteError_.clear();
}

void SyncLinkState::phase(const char* name) {
  std::lock_guard lock(m_);
  phase_ = name;
}

void SyncLinkState::sent(std::int64_t rows) {
  std::lock_guard lock(m_);
  current_.sent += rows;
}

void SyncLinkState::received(std::int64_t rows) {
  std::lock_guard lock(m_);
  current_.received += rows;
}

void SyncLinkState::conflicts(std::int64_t rows) {
  std::lock_guard lock(m_);
  current_.conflicts += rows;
}

void SyncLinkState::refused(std::string row, std::string reason) {
  std::lock_guard lock(m_);
  ++current_.refused;
  // Newest goes to the front, so the row dropped at the cap is the oldest. The run's counter above
  // has no cap and can exceed the rows listed.
  refused_.push_front({std::move(row), std::move(reason), nowUtc()});
  if (refused_.size() > kRefusedKept) refused_.pop_back();
}

void SyncLinkState::remoteError(std::string text) {
  std::lock_guard lock(m_);
  remoteError_ = std::move(text);
}

void SyncLinkState::finish(const std::string& error) {
  std::lock_guard lock(m_);
  running_ = false;
  current_.finishedAt = nowUtc();
  current_.ok = error.empty();
  // A failed run shows the remote error when one was noted, else the error passed in. On success
  // the text is empty even if a remote error was noted during the run.
  current_.error = error.empty() ? std::string() : remoteError_.empty() ? error : remoteError_;
  if (current_.ok) lastSuccess_ = current_.finishedAt;
  last_ = current_;
}

std::optional<SysTime> SyncLinkState::lastFinished() const {
  std::lock_guard lock(m_);
  if (!last_) return std::nullopt;
  return last_->finishedAt;
}

namespace {

bj::object runView(const auto& r) {
  return bj::object{{"started_at", formatRFC3339(r.startedAt)},
                    {"finished_at", formatRFC3339(r.finishedAt)},
                    {"ok", r.ok},
                    {"error", r.error},
                    {"sent", r.sent},
                    {"received", r.received},
                    {"refused", r.refused},
                    {"conflicts", r.conflicts}};
}

}  // namespace

bj::object SyncLinkState::view() const {
  std::lock_guard lock(m_);
  bj::object out;
  out["running"] = running_;
  if (running_) {
    out["progress"] = bj::object{{"phase", phase_},
                                 {"sent", current_.sent},
                                 {"received", current_.received},
                                 {"started_at", formatRFC3339(current_.startedAt)}};
  } else {
    // The key stays present as null, so readers need not test for it.
    out["progress"] = nullptr;
  }
  out["last_run"] = last_ ? bj::value(runView(*last_)) : bj::value(nullptr);
  out["last_success_at"] = timeValue(lastSuccess_);
  bj::array refused;
  for (const auto& r : refused_) {
    refused.push_back(
        bj::object{{"row", r.row}, {"reason", r.reason}, {"at", formatRFC3339(r.at)}});
  }
  out["refused"] = std::move(refused);
  return out;
}

// Takes no lock here because view takes m_ itself. What concerns only a run in progress is
// dropped, as it means nothing to a later process.
std::string SyncLinkState::saved() const {
  bj::object o = view();
  o.erase("running");
  o.erase("progress");
  o["clock_offset_ns"] = static_cast<std::int64_t>(clockCorrection().count());
  return json::encode(o);
}

// Returns the saved clock correction for the caller to apply; nullopt means the text did not
// decode or held no offset. An offset of the wrong kind comes back as 0.
std::optional<std::chrono::nanoseconds> SyncLinkState::restore(std::string_view text) {
  auto decoded = json::decodeObject(text);
  if (!decoded) return std::nullopt;
  const bj::object& o = *decoded;
  std::lock_guard lock(m_);
  if (const bj::value* v = o.if_contains("last_run"); v && v->is_object()) {
    const bj::object& r = v->as_object();
    Run run;
    if (auto t = timeOf(r, "started_at")) run.startedAt = *t;
    if (auto t = timeOf(r, "finished_at")) run.finishedAt = *t;
    const bj::value* ok = r.if_contains("ok");
    run.ok = ok && ok->is_bool() && ok->as_bool();
    run.error = textOf(r, "error");
    run.sent = intOf(r, "sent");
    run.received = intOf(r, "received");
    run.refused = intOf(r, "refused");
    run.conflicts = intOf(r, "conflicts");
    last_ = run;
  }
  lastSuccess_ = timeOf(o, "last_success_at");
  if (const bj::value* v = o.if_contains("refused"); v && v->is_array()) {
    for (const auto& item : v->as_array()) {
      if (!item.is_object() || refused_.size() >= kRefusedKept) continue;
      const bj::object& r = item.as_object();
      // Appending keeps the saved newest-first order, which refused() relies on when it drops from
      // the back.
      refused_.push_back(
          {textOf(r, "row"), textOf(r, "reason"), timeOf(r, "at").value_or(zeroTime())});
    }
  }
  if (!o.contains("clock_offset_ns")) return std::nullopt;
  return std::chrono::nanoseconds(intOf(o, "clock_offset_ns"));
}

}  // namespace evenko::service
