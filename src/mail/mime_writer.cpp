#include "mail/mime_writer.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/random.hpp"

namespace evenko::mail {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 2047 limits a line that carries encoded words to 76 characters; header folding
// keeps every header line within that.
constexpr std::size_t kHeaderLineLimit = 76;
// Raw bytes per encoded word: 45 bytes give 60 base64 characters, a 72-character word,
// within the 75 RFC 2047 allows and, after the folding space, within a 76-character line.
constexpr std::size_t kEncodedWordBytes = 45;
constexpr std::string_view kEncodedWordPrefix = "=?UTF-8?B?";
constexpr std::string_view kEncodedWordSuffix = "?=";
// An unencoded Subject longer than this is encoded (and so folded) to stay far below the
// 998-octet line limit.
constexpr std::size_t kPlainSubjectLimit = 900;
constexpr std::size_t kBase64LineLength = 76;
constexpr std::size_t kQuotedPrintableLineLength = 76;

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

// atext of RFC 5322 plus the space between words: a display name made only of these needs
// neither quoting nor encoding.
bool isPlainPhrase(std::string_view s) {
  constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~ ";
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (s.find("=?") != std::string_view::npos) return false;  // would read as an encoded word
  return std::all_of(s.begin(), s.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || kAtextSpecials.find(c) != std::string_view::npos;
  });
}

// Drops control characters (CR and LF included) so a value can never end a header line.
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  return out;
}

// RFC 2047 "B" encoded words for the value of header `headerName`, never splitting a UTF-8
// sequence: the first sized to fit on the header's first line, the others within
// kEncodedWordBytes. Adjacent encoded words decode to one text: the reader drops the
// white space between them.
std::vector<std::string> encodedWords(std::string_view headerName, std::string_view text) {
  constexpr std::size_t kWordOverhead = kEncodedWordPrefix.size() + kEncodedWordSuffix.size();
  std::size_t firstRoom = kHeaderLineLimit - headerName.size() - 2 - kWordOverhead;
  std::size_t limit = std::min(kEncodedWordBytes, firstRoom / 4 * 3);
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!words.empty()) limit = kEncodedWordBytes;
    std::size_t end = std::min(text.size(), pos + limit);
    while (end < text.size() && end > pos + 1 &&
           isContinuationByte(static_cast<unsigned char>(text[end]))) {
      --end;
    }
    words.push_back(std::string(kEncodedWordPrefix) + base64Encode(text.substr(pos, end - pos)) +
                    std::string(kEncodedWordSuffix));
    pos = end;
  }
  return words;
}

// "Name: tok1 tok2 ...", folded before a token (never the first: readers keep white space
// that opens a folded value) when the line would pass the limit.
void appendFoldedHeader(std::string& out, std::string_view name,
                        const std::vector<std::string>& tokens) {
  out += name;
  out += ':';
  std::size_t lineLength = name.size() + 1;
  bool first = true;
  for (const auto& token : tokens) {
    if (!first && lineLength + 1 + token.size() > kHeaderLineLimit) {
      out += kCrlf;
      lineLength = 0;
    }
    out += ' ';
    out += token;
    lineLength += 1 + token.size();
    first = false;
  }
  out += kCrlf;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += kCrlf;
}

std::vector<std::string> addressTokens(const Sender& from) {
  std::string name = withoutControls(from.name);
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (trimmed.empty()) return {from.email};
  std::vector<std::string> tokens;
  if (isPlainPhrase(trimmed)) {
    tokens.emplace_back(trimmed);
  } else {
    tokens = encodedWords("From", trimmed);
  }
  tokens.push_back("<" + from.email + ">");
  return tokens;
}

std::vector<std::string> subjectTokens(const std::string& subject) {
  if (isPrintableAscii(subject) && subject.size() <= kPlainSubjectLimit &&
      subject.find("=?") == std::string::npos) {
    if (subject.empty()) return {};
    return {subject};
  }
  return encodedWords("Subject", subject);
}

std::vector<std::string> recipientTokens(const std::vector<std::string>& to) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < to.size(); ++i) {
    tokens.push_back(i + 1 < to.size() ? to[i] + "," : to[i]);
  }
  return tokens;
}

std::string messageId(const std::string& fromEmail) {
  auto at = fromEmail.rfind('@');
  std::string domain = at == std::string::npos ? "localhost" : fromEmail.substr(at + 1);
  return "<" + random::hex(16) + "@" + domain + ">";
}

std::string newBoundary() { return "=_" + random::hex(16); }

// A MIME parameter: name="value" for printable ASCII, RFC 2231 name*=UTF-8''%XX otherwise.
std::string parameter(std::string_view name, std::string_view rawValue) {
  std::string value = withoutControls(rawValue);
  std::string out(name);
  if (isPrintableAscii(value)) {
    out += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  out += "*=UTF-8''";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 &&
        (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string imageContentType(std::string_view filename) {
  auto dot = filename.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : filename.substr(dot + 1)) {
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string base64Lines(std::string_view bytes) {
  std::string flat = base64Encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / kBase64LineLength * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += kBase64LineLength) {
    out.append(flat, i, kBase64LineLength);
    out += kCrlf;
  }
  return out;
}

// Quoted-printable (RFC 2045 6.7). Line breaks of the text (LF or CRLF) become CRLF hard
// breaks; long lines get "=" soft breaks; a space or tab before a break is encoded so no
// transport strips it.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t lineLength = 0;
  auto emit = [&](std::string_view piece) {
    if (lineLength + piece.size() > kQuotedPrintableLineLength - 1) {  // room for "="
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += kCrlf;
      lineLength = 0;
      continue;
    }
    bool atLineEnd = i + 1 == text.size() || text[i + 1] == '\n' ||
                     (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    bool literal = (u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    if (literal) {
      emit(std::string_view(&text[i], 1));
    } else {
      emit(fmt::format("={:02X}", u));
    }
  }
  return out;
}

// Inside a multipart the line break before the next boundary belongs to the boundary, so
// it is always added there; a mail that is this part alone only needs its last line ended.
void appendTextPart(std::string& out, std::string_view subtype, std::string_view body,
                    bool insideMultipart) {
  appendHeader(out, "Content-Type", fmt::format("text/{}; charset=UTF-8", subtype));
  appendHeader(out, "Content-Transfer-Encoding", "quoted-printable");
  out += kCrlf;
  std::string text = quotedPrintable(body);
  out += text;
  if (insideMultipart || !text.ends_with(kCrlf)) out += kCrlf;
}

void appendImagePart(std::string& out, const EmbeddedImage& image) {
  std::string contentId;
  for (char c : withoutControls(image.ContentID)) {
    if (c != '<' && c != '>' && c != ' ') contentId += c;
  }
  appendHeader(out, "Content-Type",
               imageContentType(image.Filename) + "; " + parameter("name", image.Filename));
  appendHeader(out, "Content-Transfer-Encoding", "base64");
  appendHeader(out, "Content-Disposition", "inline; " + parameter("filename", image.Filename));
  appendHeader(out, "Content-ID", "<" + contentId + ">");
  out += kCrlf;
  out += base64Lines(image.Data);
}

void appendAttachmentPart(std::string& out, const Attachment& file) {
  appendHeader(out, "Content-Type", "application/pdf; " + parameter("name", file.Filename));
  appendHeader(out, "Content-Disposition", "attachment; " + parameter("filename", file.Filename));
  appendHeader(out, "Content-Transfer-Encoding", "base64");
  out += kCrlf;
  out += base64Lines(file.Data);
}

// The HTML body alone, or grouped with its images in multipart/related.
void appendHtmlWithImages(std::string& out, const Message& msg, bool insideMultipart) {
  if (msg.EmbeddedImages.empty()) {
    appendTextPart(out, "html", msg.Body, insideMultipart);
    return;
  }
  std::string boundary = newBoundary();
  appendHeader(out, "Content-Type",
               fmt::format("multipart/related; boundary=\"{}\"; type=\"text/html\"", boundary));
  out += kCrlf;
  out += fmt::format("--{}\r\n", boundary);
  appendTextPart(out, "html", msg.Body, true);
  for (const auto& image : msg.EmbeddedImages) {
    out += fmt::format("--{}\r\n", boundary);
    appendImagePart(out, image);
  }
  out += fmt::format("--{}--\r\n", boundary);
}

void appendHtmlBody(std::string& out, const Message& msg) {
  if (msg.Attachments.empty()) {
    appendHtmlWithImages(out, msg, false);
    return;
  }
  std::string boundary = newBoundary();
  appendHeader(out, "Content-Type", fmt::format("multipart/mixed; boundary=\"{}\"", boundary));
  out += kCrlf;
  out += fmt::format("--{}\r\n", boundary);
  appendHtmlWithImages(out, msg, true);
  for (const auto& file : msg.Attachments) {
    out += fmt::format("--{}\r\n", boundary);
    appendAttachmentPart(out, file);
  }
  out += fmt::format("--{}--\r\n", boundary);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string formatMailDate(std::chrono::system_clock::time_point t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offsetMinutes = tm.tm_gmtoff / 60;
  char sign = offsetMinutes < 0 ? '-' : '+';
  offsetMinutes = std::abs(offsetMinutes);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, offsetMinutes / 60, offsetMinutes % 60);
}

std::string writeMime(const Sender& from, const Message& msg, BodyType type,
                      std::chrono::system_clock::time_point date) {
  std::string out;
  out.reserve(msg.Body.size() * 3 / 2 + 4096);
  appendFoldedHeader(out, "From", addressTokens(from));
  appendFoldedHeader(out, "To", recipientTokens(msg.To));
  appendFoldedHeader(out, "Subject", subjectTokens(msg.Subject));
  appendHeader(out, "Content-Language", "ru");
  appendHeader(out, "Mime-Version", "1.0");
  appendHeader(out, "Date", formatMailDate(date));
  appendHeader(out, "Message-ID", messageId(from.email));
  if (type == BodyType::PlainText) {
    appendTextPart(out, "plain", msg.Body, false);
  } else {
    appendHtmlBody(out, msg);
  }
  return out;
}

}  // namespace evenko::mail
