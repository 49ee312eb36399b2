/*
 * Turns protobuf bytes into a tree of numbered fields by running protoc on a temporary file and
 * parsing the text it prints. decodeRaw does the running and hands the text to parseDecodeRaw,
 * which follows the nesting and resolves string escapes. The remaining helpers look up an
 * attribute in such a tree and split a packed field into words. Problems are mostly reported as
 * non-fatal gtest failures, so the caller carries on with whatever was parsed.
 */
#include "support/protobuf_raw.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace evenko::otlptest {

namespace {

unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// Resolves C escapes (\n, \", \\, \ooo octal, \xhh) of a quoted string without its quotes.
std::string unescapeC(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      // Takes up to three octal digits: \303 gives 3*64 + 0*8 + 3 = 195, the byte 0xC3.
      for (int k = 0; k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i) {
        v = v * 8 + (s[i] - '0');
      }
      // The loop stopped one past the last digit, and the outer ++i will advance again.
      --i;
      out += static_cast<char>(v);
    } else if (c == 'x') {
      int v = 0;
      // Looks one character ahead, so i ends on the last digit used and needs no step back. \x41
      // gives 4*16 + 1 = 65, 'A'.
      for (int k = 0; k < 2 && i + 1 < s.size() && std::isxdigit(uc(s[i + 1])); ++k) {
        ++i;
        v = v * 16 + (std::isdigit(uc(s[i])) ? s[i] - '0' : std::tolower(uc(s[i])) - 'a' + 10);
      }
      out += static_cast<char>(v);
    } else {
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += c;  // \" \' \\ and anything else stand for themselves
      }
    }
  }
  return out;
}

}  // namespace

RawField parseDecodeRaw(const std::string& text) {
  RawField root;
  root.isMessage = true;
  // The stack of messages still open, innermost last. The pointers stay valid although they point
  // into vectors: fields are added only to the innermost message, and none of its own children is
  // on the stack at that time.
  std::vector<RawField*> open{&root};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (l.empty()) continue;
    if (l == "}") {
      // The root is never popped, so a surplus closing brace is ignored.
      if (open.size() > 1) open.pop_back();
      continue;
    }
    RawField f;
    std::size_t digits = l.find_first_not_of("0123456789");
    f.number = std::stoi(std::string(l.substr(0, digits)));
    l.remove_prefix(digits);
    if (l == " {") {
      f.isMessage = true;
      open.back()->fields.push_back(std::move(f));
      // The pointer is taken after the push, from the element in its final place. Lines up to the
      // matching brace now go into it.
      open.push_back(&open.back()->fields.back());
      continue;
    }
    if (!l.starts_with(": ")) {
      ADD_FAILURE() << "unexpected --decode_raw line: " << line;
      continue;
    }
    l.remove_prefix(2);
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (l.size() >= 2 && l.front() == '"' && l.back() == '"') {
      f.isText = true;
      f.value = unescapeC(l.substr(1, l.size() - 2));
    } else {
      f.value = std::string(l);
    }
    open.back()->fields.push_back(std::move(f));
  }
  return root;
}

bool protocAvailable() { return std::system("command -v protoc >/dev/null 2>&1") == 0; }

// The bytes as protoc --decode_raw reads them.
RawField decodeRaw(const std::string& bytes) {
  static std::atomic<int> counter{0};
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("evenko-otlp-{}-{}.bin", ::getpid(), ++counter);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string text;
  int status = -1;
  // Error output is merged into the text so that the failure message below can show it.
  std::string cmd = fmt::format("protoc --decode_raw < '{}' 2>&1", path.string());
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // pclose gives the wait status, 0 for a normal exit with code 0. If popen fails, status stays
    // -1 and the check below fails too.
    status = ::pclose(p);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(0, status) << "protoc --decode_raw failed: " << text;
  return parseDecodeRaw(text);
}

// The AnyValue of the attribute `key` among msg's KeyValue fields numbered n, rendered.
std::string rawAttr(const RawField& msg, int n, std::string_view key) {
  for (const RawField* kv : msg.all(n)) {
    // In a KeyValue, field 1 is the key and field 2 the value. The first match wins, and a string
    // value "a" comes back as {1:"a"}.
    if (kv->get(1).text() == key) return kv->get(2).render();
  }
  return "<no attribute " + std::string(key) + ">";
}

// A packed repeated fixed64/double field: its little-endian 8-byte words.
std::vector<std::uint64_t> packedWords(const RawField& f) {
  const std::string& b = f.text();
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
    std::uint64_t w = 0;
    // Starts at the last byte, the most significant one: six zero bytes, then f0 3f, give
    // 0x3ff0000000000000, which is 1.0 as a double.
    for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(b[i + k]);
    out.push_back(w);
  }
  // Leftover bytes are not turned into a word, but they do fail the test.
  EXPECT_EQ(0u, b.size() % 8) << "packed field " << f.number;
  return out;
}

}  // namespace evenko::otlptest
