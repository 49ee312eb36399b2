#pragma once
// The registrations and tickets a venue pushed in the running sync. The pull that follows
// brings them back from the online instance, which returns every row it stored, ours
// included. A pulled row identical to the one pushed (same key, same fields that a merge
// reads) changes nothing here, so it is left out of the merge instead of costing a lookup
// and a write that would change nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records.hpp"

namespace evenko::service {

class PushedRows {
 public:
  void add(const storage::Participant& p);
  void add(const storage::Barcode& b);
  // Call once every pushed row is added, before asking what came back.
  void seal();
  // True when the row is the one this venue pushed, unchanged on the way.
  bool cameBack(const storage::Participant& p) const;
  bool cameBack(const storage::Barcode& b) const;

 private:
  // One pushed row: its key, held exactly in keys_, and its fields as a fingerprint.
  struct Entry {
    std::uint64_t keyHash;
    std::uint64_t fields;
    std::uint32_t offset, length;  // the key's bytes in keys_
  };
  struct Kind {
    std::vector<Entry> entries;  // by keyHash once sealed
    std::string keys;
  };
  static void add(Kind& kind, std::string_view key, std::uint64_t fields);
  static bool has(const Kind& kind, std::string_view key, std::uint64_t fields);

  Kind participants_;  // key: event id and e-mail
  Kind barcodes_;      // key: ticket code
};

}  // namespace evenko::service
