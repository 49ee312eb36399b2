/*
 * Remembers pushed rows compactly and tells whether a pulled row equals one of them. Each row
 * becomes a hash of its key, the key's exact bytes in a shared string and a hash of its fields.
 * Rows are added first, seal then sorts the entries by key hash, and cameBack finds them by binary
 * search, so a lookup before seal may miss a row.
 */
#include "service/sync_echo.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace evenko::service {

namespace {

// Fields written one after the other, each with its length, then hashed at once.
class Fingerprint {
 public:
  Fingerprint& text(std::string_view s) {
    // The length keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a" then
    // "bc".
    num(static_cast<std::int64_t>(s.size()));
    buf_ += s;
    return *this;
  }
  Fingerprint& num(std::int64_t v) {
    // The number's bytes in memory order, which suffices because they are compared only within
    // this process.
    buf_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Fingerprint& time(SysTime t) { return num(t.unixSeconds()).num(t.nanos()); }
  std::uint64_t value() const { return std::hash<std::string_view>()(buf_); }
  // Moves the buffer out, so it must be the last call on the object.
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

std::string participantKey(const storage::Participant& p) {
  return Fingerprint().num(p.EventID).text(p.Email).take();
}

// Each optional field is preceded by whether it is set, so a missing ExternalID differs from an
// empty one.
std::uint64_t participantFields(const storage::Participant& p) {
  return Fingerprint()
      .text(p.FirstName)
      .text(p.LastName)
      .text(p.SurName)
      .text(p.Phone)
      .num(p.Age)
      .num(p.ChildrenCount)
      .text(p.Sex)
      .num(p.EventVisited)
      .num(p.ExternalID.has_value())
      .text(p.ExternalID.value_or(""))
      .num(p.DeletedAt.has_value())
      .time(p.DeletedAt.value_or(SysTime()))
      .time(p.UpdatedAt)
      .value();
}

std::uint64_t barcodeFields(const storage::Barcode& b) {
  return Fingerprint()
      .num(b.EventID)
      .text(b.ParticipantEmail)
      .text(b.EmailStatus)
      .time(b.UpdatedAt)
      .value();
}

}  // namespace

void PushedRows::add(Kind& kind, std::string_view key, std::uint64_t fields) {
  // The offset is read before the key is appended: a first key of 10 bytes sits at 0, the next at
  // 10. Offsets are 32-bit, so the keys of one kind must stay below 4 GiB in total.
  kind.entries.push_back(Entry{std::hash<std::string_view>()(key), fields,
                               static_cast<std::uint32_t>(kind.keys.size()),
                               static_cast<std::uint32_t>(key.size())});
  kind.keys += key;
}

bool PushedRows::has(const Kind& kind, std::string_view key, std::uint64_t fields) {
  const std::uint64_t h = std::hash<std::string_view>()(key);
  auto it = std::lower_bound(kind.entries.begin(), kind.entries.end(), h,
                             [](const Entry& e, std::uint64_t v) { return e.keyHash < v; });
  // Different keys can share a hash, so the walk covers all equal hashes and compares the real
  // bytes. The first entry with the same key decides.
  for (; it != kind.entries.end() && it->keyHash == h; ++it) {
    if (std::string_view(kind.keys).substr(it->offset, it->length) == key) {
      return it->fields == fields;
    }
  }
  return false;
}

void PushedRows::add(const storage::Participant& p) {
  add(participants_, participantKey(p), participantFields(p));
}

void PushedRows::add(const storage::Barcode& b) { add(barcodes_, b.Code, barcodeFields(b)); }

// Rows added afterwards would break the order the binary search relies on until seal runs again.
void PushedRows::seal() {
  for (Kind* kind : {&participants_, &barcodes_}) {
    std::sort(kind->entries.begin(), kind->entries.end(),
              [](const Entry& a, const Entry& b) { return a.keyHash < b.keyHash; });
  }
}

bool PushedRows::cameBack(const storage::Participant& p) const {
  // With nothing pushed, the key and the field hash are not even built.
  return !participants_.entries.empty() && has(participants_, participantKey(p), participantFields(p));
}

bool PushedRows::cameBack(const storage::Barcode& b) const {
  return !barcodes_.entries.empty() && has(barcodes_, b.Code, barcodeFields(b));
}

}  // namespace evenko::service
