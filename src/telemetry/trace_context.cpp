#include "telemetry/trace_context.hpp"

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cstring>
#include <set>

#include "core/random.hpp"
#include "core/strings.hpp"

namespace evenko::telemetry {

// Helpers live in a named namespace: the library is a unity build, and the other files of
// this folder have helpers of their own.
namespace {
namespace w3c {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Value of a lower-case hexadecimal digit, -1 for anything else (upper case included:
// the trace context headers allow lower case only).
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerHexValue(c) >= 0; });
}

// HTTP's optional whitespace around list members and separators.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// xoshiro256**: small, fast and good enough for identifiers that must be unique, not
// unpredictable. One per thread, so generating an id takes no lock.
class ThreadIdSource {
 public:
  ThreadIdSource() {
    do {
      random::fill(s_, sizeof s_);
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);  // the one state that never leaves 0
  }

  std::uint64_t next() {
    std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

ThreadIdSource& threadIdSource() {
  thread_local ThreadIdSource source;
  return source;
}

template <std::size_t N>
HexId<N> newHexId() {
  ThreadIdSource& source = threadIdSource();
  typename HexId<N>::Bytes b;
  HexId<N> id;
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = source.next();
      std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, N - i));
    }
    id = HexId<N>(b);
  } while (!id.valid());
  return id;
}

// ---- tracestate ----

constexpr std::size_t kTraceStateMaxMembers = 32;
constexpr std::size_t kTraceStateMaxChars = 512;
constexpr std::size_t kTraceStateLongMember = 128;

bool isTraceStateKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// A simple key ("vendor") or a multi-tenant key ("tenant@vendor").
bool validTraceStateKey(std::string_view key) {
  auto validPart = [](std::string_view part, std::size_t maxLen, bool digitFirst) {
    if (part.empty() || part.size() > maxLen) return false;
    char first = part.front();
    bool firstOk = (first >= 'a' && first <= 'z') || (digitFirst && first >= '0' && first <= '9');
    return firstOk && std::all_of(part.begin(), part.end(), isTraceStateKeyChar);
  };
  auto at = key.find('@');
  if (at == std::string_view::npos) return validPart(key, 256, false);
  return validPart(key.substr(0, at), 241, true) && validPart(key.substr(at + 1), 14, false);
}

// Printable ASCII except "," and "=", at most 256 characters, not ending in a space.
bool validTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

std::string joinMembers(const std::vector<std::string_view>& members) {
  std::string out;
  for (auto m : members) {
    if (!out.empty()) out += ',';
    out += m;
  }
  return out;
}

std::size_t joinedSize(const std::vector<std::string_view>& members) {
  std::size_t n = members.empty() ? 0 : members.size() - 1;
  for (auto m : members) n += m.size();
  return n;
}

// ---- baggage ----

// RFC 7230 token characters: the keys of baggage members and properties.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Characters a baggage value may carry as they are: printable ASCII except space, '"',
// ',', ';' and '\'. Everything else travels percent-encoded ('%' itself included).
bool isBaggageOctet(char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool isBaggageValueText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isBaggageOctet);
}

// Percent-decodes raw value text; nothing when an escape is malformed. Bytes that do not
// form UTF-8 become U+FFFD.
std::optional<std::string> decodeBaggageValue(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::nullopt;
  return str::toValidUtf8(pct->decode());
}

std::string encodeBaggageValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isBaggageOctet(c) && c != '%') {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    }
  }
  return out;
}

// Checks the properties of a member ("a=1; flag", without the leading ';') and returns
// them without blanks ("a=1;flag"); nothing when one is malformed. Empty ones are dropped.
std::optional<std::string> normalizeBaggageProperties(std::string_view text) {
  std::string out;
  for (auto part : str::split(text, ';')) {
    part = trimOws(part);
    if (part.empty()) continue;
    std::string prop;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (!isToken(part)) return std::nullopt;
      prop = part;
    } else {
      auto key = trimOws(part.substr(0, eq));
      auto value = trimOws(part.substr(eq + 1));
      if (!isToken(key) || !isBaggageValueText(value)) return std::nullopt;
      prop = std::string(key) + "=" + std::string(value);
    }
    if (!out.empty()) out += ';';
    out += prop;
  }
  return out;
}

// One member "key = value ; properties"; nothing when malformed.
std::optional<BaggageEntry> parseBaggageMember(std::string_view member) {
  auto semi = member.find(';');
  std::string_view pair = member.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto key = trimOws(pair.substr(0, eq));
  auto raw = trimOws(pair.substr(eq + 1));
  if (!isToken(key) || !isBaggageValueText(raw)) return std::nullopt;
  auto value = decodeBaggageValue(raw);
  if (!value) return std::nullopt;
  std::string properties;
  if (semi != std::string_view::npos) {
    auto props = normalizeBaggageProperties(member.substr(semi + 1));
    if (!props) return std::nullopt;
    properties = std::move(*props);
  }
  return BaggageEntry{std::string(key), std::move(*value), std::move(properties)};
}

}  // namespace w3c
}  // namespace

// ---- ids ----

template <std::size_t N>
std::optional<HexId<N>> HexId<N>::fromHex(std::string_view hex) {
  if (hex.size() != kHexSize || !w3c::isLowerHex(hex)) return std::nullopt;
  Bytes b;
  for (std::size_t i = 0; i < N; ++i) {
    b[i] = static_cast<unsigned char>(w3c::lowerHexValue(hex[2 * i]) << 4 |
                                      w3c::lowerHexValue(hex[2 * i + 1]));
  }
  return HexId(b);
}

template <std::size_t N>
bool HexId<N>::valid() const {
  return std::any_of(bytes_.begin(), bytes_.end(), [](unsigned char c) { return c != 0; });
}

template <std::size_t N>
std::string HexId<N>::hex() const {
  std::string out(kHexSize, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = w3c::kLowerHexDigits[bytes_[i] >> 4];
    out[2 * i + 1] = w3c::kLowerHexDigits[bytes_[i] & 15];
  }
  return out;
}

template class HexId<16>;
template class HexId<8>;

TraceId newTraceId() { return w3c::newHexId<16>(); }
SpanId newSpanId() { return w3c::newHexId<8>(); }

// ---- traceparent ----

std::optional<SpanContext> parseTraceparent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  constexpr std::size_t kV00Size = 55;
  value = w3c::trimOws(value);
  if (value.size() < kV00Size) return std::nullopt;
  auto version = value.substr(0, 2);
  if (!w3c::isLowerHex(version) || version == "ff") return std::nullopt;
  if (version == "00" ? value.size() != kV00Size
                      : value.size() > kV00Size && value[kV00Size] != '-') {
    return std::nullopt;
  }
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  auto traceId = TraceId::fromHex(value.substr(3, 32));
  auto spanId = SpanId::fromHex(value.substr(36, 16));
  auto flags = value.substr(53, 2);
  if (!traceId || !spanId || !w3c::isLowerHex(flags)) return std::nullopt;
  SpanContext span;
  span.traceId = *traceId;
  span.spanId = *spanId;
  span.traceFlags =
      static_cast<std::uint8_t>(w3c::lowerHexValue(flags[0]) << 4 | w3c::lowerHexValue(flags[1]));
  // A later version may give the other flag bits a meaning we do not know.
  if (version != "00") span.traceFlags &= kTraceFlagSampled;
  span.remote = true;
  if (!span.valid()) return std::nullopt;
  return span;
}

std::string formatTraceparent(const SpanContext& span) {
  std::string out = "00-" + span.traceId.hex() + "-" + span.spanId.hex() + "-";
  out += w3c::kLowerHexDigits[span.traceFlags >> 4];
  out += w3c::kLowerHexDigits[span.traceFlags & 15];
  return out;
}

// ---- tracestate ----

std::string normalizeTraceState(std::string_view value) {
  std::vector<std::string_view> members;
  std::set<std::string_view> keys;
  for (auto member : str::split(value, ',')) {
    member = w3c::trimOws(member);
    if (member.empty()) continue;  // allowed, and carries nothing
    if (members.size() == w3c::kTraceStateMaxMembers) return {};
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return {};
    auto key = member.substr(0, eq);
    if (!w3c::validTraceStateKey(key) || !w3c::validTraceStateValue(member.substr(eq + 1)) ||
        !keys.insert(key).second) {
      return {};
    }
    members.push_back(member);
  }
  // Too long: drop whole members, the long ones first, then from the end.
  for (std::size_t i = members.size();
       i-- > 0 && w3c::joinedSize(members) > w3c::kTraceStateMaxChars;) {
    if (members[i].size() > w3c::kTraceStateLongMember) members.erase(members.begin() + i);
  }
  while (w3c::joinedSize(members) > w3c::kTraceStateMaxChars) members.pop_back();
  return w3c::joinMembers(members);
}

// ---- baggage ----

std::optional<std::string_view> Baggage::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

bool Baggage::set(std::string key, std::string value, std::string properties) {
  if (!w3c::isToken(key)) return false;
  auto props = w3c::normalizeBaggageProperties(properties);
  if (!props) return false;
  BaggageEntry entry{std::move(key), std::move(value), std::move(*props)};
  for (auto& e : entries_) {
    if (e.key == entry.key) {
      e = std::move(entry);
      return true;
    }
  }
  entries_.push_back(std::move(entry));
  return true;
}

Baggage parseBaggage(std::string_view value) {
  Baggage out;
  std::size_t start = 0;
  std::size_t taken = 0;
  while (start <= value.size() && taken < Baggage::kMaxMembers) {
    auto comma = value.find(',', start);
    std::size_t end = comma == std::string_view::npos ? value.size() : comma;
    if (end > Baggage::kMaxBytes) break;
    auto member = w3c::trimOws(value.substr(start, end - start));
    if (auto entry = w3c::parseBaggageMember(member)) {
      out.set(std::move(entry->key), std::move(entry->value), std::move(entry->properties));
      ++taken;
    }
    start = end + 1;
  }
  return out;
}

std::string formatBaggage(const Baggage& baggage) {
  std::string out;
  std::size_t count = 0;
  for (const auto& e : baggage.entries()) {
    std::string member = e.key + "=" + w3c::encodeBaggageValue(e.value);
    if (!e.properties.empty()) member += ";" + e.properties;
    std::size_t size = out.size() + (out.empty() ? 0 : 1) + member.size();
    if (count == Baggage::kMaxMembers || size > Baggage::kMaxBytes) break;
    if (!out.empty()) out += ',';
    out += member;
    ++count;
  }
  return out;
}

// ---- propagation ----

SpanContext extractTraceContext(const HeaderGetter& get) {
  auto span = parseTraceparent(get(kTraceparentHeader));
  if (!span) return {};
  span->traceState = normalizeTraceState(get(kTracestateHeader));
  return *span;
}

void injectTraceContext(const SpanContext& span, const HeaderSetter& set) {
  if (!span.valid()) return;
  set(kTraceparentHeader, formatTraceparent(span));
  if (!span.traceState.empty()) set(kTracestateHeader, span.traceState);
}

Baggage extractBaggage(const HeaderGetter& get) { return parseBaggage(get(kBaggageHeader)); }

void injectBaggage(const Baggage& baggage, const HeaderSetter& set) {
  std::string value = formatBaggage(baggage);
  if (!value.empty()) set(kBaggageHeader, value);
}

Propagated extract(const HeaderGetter& get) {
  return Propagated{extractTraceContext(get), extractBaggage(get)};
}

void inject(const Propagated& what, const HeaderSetter& set) {
  injectTraceContext(what.span, set);
  injectBaggage(what.baggage, set);
}

}  // namespace evenko::telemetry
