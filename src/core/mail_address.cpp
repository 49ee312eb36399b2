/*
 * Parses one mailbox by recursive descent. The methods share s_, the unread rest of the input, and
 * take what they recognise off its front, so the order of calls follows the grammar. address()
 * first tries a bare address through addrSpec(), which puts the input back on failure, and then
 * reads a display name followed by an address in angle brackets or by a group. single() is the
 * entry: it runs address() and accepts the result only if one mailbox came out and nothing but
 * comments and blanks is left.
 */
#include "core/mail_address.hpp"

#include <optional>
#include <vector>

#include "core/strings.hpp"

namespace evenko::mail {

namespace {

// Visible ASCII without the space, or any character outside ASCII.
bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }

// The dot flag only says whether a dot may appear at all; atom() checks where the dots stand.
bool isAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"':
      return false;
    default:
      return isVchar(r);
  }
}

// Blanks are not included, so quotedString() admits them with a separate test.
bool isQtext(char32_t r) {
  return r != '\\' && r != '"' && isVchar(r);
}

bool isDtext(char32_t r) { return r != '[' && r != ']' && r != '\\' && isVchar(r); }

bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Address> single() {
    auto addrs = address(true);
    if (!addrs) return fail(addrs.error());
    // Comments after the mailbox are allowed and dropped; any other leftover is an error.
    if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
    if (!empty()) return failMsg(fmt::format("mail: expected single address, got \"{}\"", s_));
    // A group may list no one: "team:;" parses, but holds no mailbox to return.
    if (addrs->empty()) return failMsg("mail: empty group");
    if (addrs->size() > 1) return failMsg("mail: group with multiple addresses");
    return std::move(addrs->front());
  }

 private:
  // A view into the caller's text; copying it is enough to remember a position and go back to it.
  std::string_view s_;

  bool empty() const { return s_.empty(); }
  char peek() const { return s_.front(); }
  bool consume(char c) {
    if (empty() || peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }

  // Skips white space and (possibly nested) comments; false on an unclosed comment.
  bool skipCFWS() {
    skipSpace();
    while (!empty() && peek() == '(') {
      if (!comment()) return false;
      skipSpace();
    }
    return true;
  }

  // A comment at the front, its text returned; nothing when unclosed.
  std::optional<std::string> comment() {
    if (!consume('(')) return std::nullopt;
    std::string text;
    int depth = 1;
    std::size_t i = 0;
    while (i < s_.size() && depth > 0) {
      char c = s_[i];
      // A backslash makes the next character plain text, so an escaped parenthesis does not change
      // the depth.
      if (c == '\\' && i + 1 < s_.size()) {
        text += s_[i + 1];
        i += 2;
        continue;
      }
      if (c == '(') ++depth;
      // Inner parentheses stay in the text and the outer pair is left out: (a(b)c) gives a(b)c.
      if (c == ')' && --depth == 0) {
        ++i;
        break;
      }
      text += c;
      ++i;
    }
    if (depth != 0) return std::nullopt;
    s_.remove_prefix(i);
    return text;
  }

  // Reads the longest run of atom characters and leaves the first other one in the input. With
  // permissive set, the dot rules are waived, so a name such as "J. Smith" passes in a phrase but
  // "a..b" fails in an address.
  Result<std::string> atom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (i < s_.size()) {
      std::size_t at = i;
      char32_t r = str::decodeRune(s_, i);
      // decodeRune moves i past the character. 0xFFFD is accepted only when the text spells it
      // with its own three bytes; otherwise the bytes were not valid UTF-8.
      if (r == 0xFFFD && !(s_.substr(at, i - at) == "\xEF\xBF\xBD")) {
        return failMsg("mail: invalid utf-8 in address");
      }
      if (!isAtext(r, dot)) {
        i = at;
        break;
      }
    }
    if (i == 0) return failMsg("mail: invalid string");
    std::string a(s_.substr(0, i));
    s_.remove_prefix(i);
    if (!permissive) {
      if (a.front() == '.') return failMsg("mail: leading dot in atom");
      if (a.find("..") != std::string::npos) return failMsg("mail: double dot in atom");
      if (a.back() == '.') return failMsg("mail: trailing dot in atom");
    }
    return a;
  }

  // The caller has already seen the opening quote at the front. The result has quotes and escapes
  // removed, and the input moves only on success.
  Result<std::string> quotedString() {
    std::size_t i = 1;  // past the opening quote
    std::string q;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) return failMsg("mail: unclosed quoted-string");
      std::size_t at = i;
      char32_t r = str::decodeRune(s_, i);
      if (r == 0xFFFD && !(s_.substr(at, i - at) == "\xEF\xBF\xBD")) {
        return failMsg("mail: invalid utf-8 in quoted-string");
      }
      if (escaped) {
        if (!isVchar(r) && !isWSP(r)) return failMsg("mail: bad character in quoted-string");
        str::appendRune(q, r);
        escaped = false;
      } else if (r == '"') {
        break;
      } else if (r == '\\') {
        escaped = true;
      } else if (isQtext(r) || isWSP(r)) {
        str::appendRune(q, r);
      } else {
        return failMsg("mail: bad character in quoted-string");
      }
    }
    // Decoding the closing quote has already moved i past it, so the quote goes too.
    s_.remove_prefix(i);
    return q;
  }

  Result<std::string> domainLiteral() {
    consume('[');
    std::size_t i = 0;
    while (i < s_.size() && s_[i] != ']') {
      std::size_t at = i;
      char32_t r = str::decodeRune(s_, i);
      if (!isDtext(r)) {
        (void)at;
        return failMsg("mail: invalid character in domain-literal");
      }
    }
    if (i >= s_.size()) return failMsg("mail: unclosed domain-literal");
    // The brackets stay part of the domain; i stands at the closing one, hence the i + 1 below.
    std::string lit = "[" + std::string(s_.substr(0, i)) + "]";
    s_.remove_prefix(i + 1);
    return lit;
  }

  // local-part "@" domain; the input is left as it was on failure.
  Result<std::string> addrSpec() {
    auto orig = s_;
    auto r = addrSpecInner();
    if (!r) s_ = orig;
    return r;
  }

  Result<std::string> addrSpecInner() {
    skipSpace();
    if (empty()) return failMsg("mail: no addr-spec");
    std::string local;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q) return fail(q.error());
      if (q->empty()) return failMsg("mail: empty quoted-string in addr-spec");
      local = std::move(*q);
    } else {
      auto a = atom(true, false);
      if (!a) return fail(a.error());
      local = std::move(*a);
    }
    if (!consume('@')) return failMsg("mail: missing @ in addr-spec");
    skipSpace();
    if (empty()) return failMsg("mail: no domain in addr-spec");
    Result<std::string> domain = peek() == '[' ? domainLiteral() : atom(true, false);
    if (!domain) return fail(domain.error());
    return local + "@" + *domain;
  }

  Result<std::string> phrase() {
    std::vector<std::string> words;
    // Reported only if no word is found at all. After at least one word, a failed read just marks
    // the end of the phrase, as at the "<" before an address.
    Error last = Error::msg("mail: no words");
    for (;;) {
      if (!words.empty() && !skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
      skipSpace();
      if (empty()) break;
      Result<std::string> w = peek() == '"' ? quotedString() : atom(true, true);
      if (!w) {
        last = w.error();
        break;
      }
      words.push_back(std::move(*w));
    }
    if (words.empty()) return failMsg("mail: missing word in phrase: " + last.text());
    std::string out;
    for (const auto& w : words) {
      // Words are joined by one space, however they were spaced or quoted: Ann "B. C." becomes Ann
      // B. C.
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  }

  // Entered after the colon has been consumed; reads up to and including the semicolon.
  Result<std::vector<Address>> groupList() {
    std::vector<Address> group;
    if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
    if (consume(';')) {
      if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
      return group;
    }
    for (;;) {
      if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
      // Passing false keeps groups from nesting: a colon inside the list is an error.
      auto addrs = address(false);
      if (!addrs) return failMsg("mail: invalid group list: " + addrs.error().text());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
      if (consume(';')) {
        if (!skipCFWS()) return failMsg("mail: misformatted parenthetical comment");
        break;
      }
      if (!consume(',')) return failMsg("mail: expected comma");
    }
    return group;
  }

  Result<std::vector<Address>> address(bool handleGroup) {
    skipSpace();
    if (empty()) return failMsg("mail: no address");
    // addr-spec has the narrower grammar: try it first, then name-addr.
    if (auto spec = addrSpec()) {
      std::string name;
      skipSpace();
      if (!empty() && peek() == '(') {
        auto c = comment();
        if (!c) return failMsg("mail: misformatted parenthetical comment");
        name = std::string(str::trimSpace(*c));
      }
      return std::vector<Address>{{std::move(name), std::move(*spec)}};
    }
    std::string name;
    // An address that starts with "<" has no name, and phrase() would fail on it for want of a
    // word.
    if (peek() != '<') {
      auto p = phrase();
      if (!p) return fail(p.error());
      name = std::move(*p);
    }
    skipSpace();
    if (handleGroup && consume(':')) return groupList();
    if (!consume('<')) {
      // Picks the message by what was read: "ann" may be an address without its "@", while "Ann
      // Lee" contains a space and can only be a name.
      bool atext = true;
      for (std::size_t i = 0; i < name.size();) {
        if (!isAtext(str::decodeRune(name, i), true)) atext = false;
      }
      return failMsg(atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
    }
    auto spec = addrSpec();
    if (!spec) return fail(spec.error());
    // The bracket must follow the domain directly, since no blanks are skipped here.
    if (!consume('>')) return failMsg("mail: unclosed angle-addr");
    return std::vector<Address>{{std::move(name), std::move(*spec)}};
  }
};

}  // namespace

Result<Address> parseAddress(std::string_view text) { return Parser(text).single(); }

}  // namespace evenko::mail
