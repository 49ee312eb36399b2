#pragma once
// Reading protobuf bytes with a decoder that is not ours: protoc --decode_raw (Debian's
// protobuf-compiler). It knows no schema, so callers name the fields by number. It also
// prints any bytes that happen to parse as a message as one: test texts are picked so
// that they do not ("ERROR" would: 'E' reads as field 8, fixed32, followed by exactly
// four bytes; so would "event").

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace evenko::otlptest {

// One field as --decode_raw prints it: a nested message, a string (its bytes, escapes
// resolved) or a number as printed (varints in decimal, fixed64/fixed32 as 0x... hex).
struct RawField {
  int number = 0;
  bool isMessage = false;
  bool isText = false;
  std::string value;
  std::vector<RawField> fields;

  std::vector<const RawField*> all(int n) const {
    std::vector<const RawField*> out;
    for (const auto& f : fields) {
      if (f.number == n) out.push_back(&f);
    }
    return out;
  }
  bool has(int n) const { return !all(n).empty(); }
  // The first field n; a test failure (and an empty field) when there is none.
  const RawField& get(int n) const {
    static const RawField kMissing;
    for (const auto& f : fields) {
      if (f.number == n) return f;
    }
    ADD_FAILURE() << "no field " << n << " in " << render();
    return kMissing;
  }
  std::uint64_t num() const {
    if (isMessage || isText || value.empty()) {
      ADD_FAILURE() << "field " << number << " is not a number: " << render();
      return 0;
    }
    return value.starts_with("0x") ? std::stoull(value.substr(2), nullptr, 16) : std::stoull(value);
  }
  double dbl() const { return std::bit_cast<double>(num()); }
  const std::string& text() const {
    if (!isText) ADD_FAILURE() << "field " << number << " is not a string: " << render();
    return value;
  }
  // Compact form for comparisons: {1:"a",3:42,4:0x3fe0000000000000,5:{...}}.
  std::string render() const {
    if (isText) return "\"" + value + "\"";
    if (!isMessage) return value;
    std::string out = "{";
    for (const auto& f : fields) {
      if (out.size() > 1) out += ',';
      out += std::to_string(f.number) + ":" + f.render();
    }
    return out + "}";
  }
};

// protoc --decode_raw's text as fields.
RawField parseDecodeRaw(const std::string& text);
// Whether protoc is on the PATH.
bool protocAvailable();
// The bytes as protoc --decode_raw reads them (a test failure when it cannot).
RawField decodeRaw(const std::string& bytes);
// The AnyValue of the attribute `key` among msg's KeyValue fields numbered n, rendered.
std::string rawAttr(const RawField& msg, int n, std::string_view key);
// A packed repeated fixed64/double field: its little-endian 8-byte words.
std::vector<std::uint64_t> packedWords(const RawField& f);

}  // namespace evenko::otlptest
