// multipart/form-data bodies as browsers and curl send them, and the ways they go wrong.

#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

namespace evenko::http {
namespace {

// The dashes at the start belong to the boundary itself; a delimiter line puts two more in front,
// so kDelim has six where this has four.
const std::string kType = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
const std::string kDelim = "------WebKitFormBoundary7MA4YWxkTrZu0gW";

TEST(Multipart, ReadsFieldsAndFilesAsABrowserSendsThem) {
  // A JPEG-like photo whose bytes hold CR, LF, NUL and a near-miss of the delimiter.
  const std::string photo = std::string("\xFF\xD8\xFF\r\n--", 7) + std::string(1, '\0') +
                            "\r\n" + kDelim.substr(0, 20) + "\xFF\xD9";
  // The line break before a delimiter belongs to the delimiter, so the description ends at "21"
  // while the break inside it stays. The second part spells its header name in lower case and
  // escapes quotes in the filename, and both must be understood.
  const std::string body = "preamble is ignored\r\n" + kDelim +
                           "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n"
                           "Красная \"Волга\"\r\nГАЗ-21\r\n" +
                           kDelim +
                           "\r\ncontent-disposition: form-data; name=\"photo\"; "
                           "filename=\"car \\\"1\\\".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
                           photo + "\r\n" + kDelim + "--\r\nepilogue";
  auto form = MultipartForm::parse(kType, body);
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_EQ(2u, form->parts().size());
  EXPECT_EQ("Красная \"Волга\"\r\nГАЗ-21", form->value("description"));
  const FormPart* file = form->part("photo");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ("car \"1\".jpg", file->filename.value_or("-"));
  EXPECT_EQ("image/jpeg", file->contentType);
  // The photo holds a line break followed by the first 20 characters of the delimiter. Equal bytes
  // show that only the whole delimiter ends a part, and that a NUL does not cut the body short.
  EXPECT_EQ(photo, file->body);
  EXPECT_EQ("", form->value("photo")) << "a file is not a field value";
  EXPECT_EQ(nullptr, form->part("missing"));
  EXPECT_EQ("", form->value("missing"));
}

TEST(Multipart, BoundariesAndEdgesThatAreStillForms) {
  struct Case {
    // An empty description is expected both for a form without that part and for one whose field
    // is empty, as value() gives the same answer for both.
    std::string type, body, description;
  };
  const Case cases[] = {
      // Quoted boundary, upper-case type, no preamble, padding after the delimiter.
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"",
       "--a b:c  \r\nContent-Disposition: form-data; name=description\r\n\r\nx\r\n--a b:c--",
       "x"},
      // No parts at all.
      {"multipart/form-data; boundary=b", "--b--\r\n", ""},
      // An empty field, and the first of two fields of one name counts.
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"description\"\r\n\r\nsecond\r\n--b--",
       ""},
  };
  for (const auto& c : cases) {
    auto form = MultipartForm::parse(c.type, c.body);
    ASSERT_TRUE(form) << c.body << ": " << form.error().text();
    EXPECT_EQ(c.description, form->value("description")) << c.body;
  }
  // An empty file part is a file with no bytes.
  auto form = MultipartForm::parse(
      "multipart/form-data; boundary=b",
      "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"\"\r\n\r\n\r\n--b--");
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_NE(nullptr, form->part("photo"));
  // The fallback "-" tells an empty filename, which still marks a file, from a part with no
  // filename at all.
  EXPECT_EQ("", form->part("photo")->filename.value_or("-"));
  EXPECT_TRUE(form->part("photo")->body.empty());
}

TEST(Multipart, RefusesWhatItCannotReadExactly) {
  const std::string ok = "multipart/form-data; boundary=b";
  // A complete part without the closing delimiter. Cases append "--b--" where the fault lies
  // elsewhere, so that the missing end is not what gets them refused.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    std::string type, body, why;
  };
  // Two cases are cut from the good part: dropping the last 4 characters stops it in the middle of
  // the blank line after the headers, and substr(5) removes "--b" and its line break so that
  // "--bX" can take their place. The boundary of 71 characters is one past the 70 that RFC 2046
  // allows.
  const Case cases[] = {
      {"application/json", part + "--b--", "another type"},
      {"multipart/form-data", part + "--b--", "no boundary"},
      {"multipart/form-data; boundary=", part + "--b--", "empty boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "--x--", "boundary too long"},
      {"multipart/form-data; boundary=\"b", part + "--b--", "unterminated quote"},
      {ok, "", "empty body"},
      {ok, "no delimiter at all", "no delimiter"},
      {ok, part, "no closing delimiter"},
      {ok, part.substr(0, part.size() - 4), "ends inside a part"},
      {ok, "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n", "ends inside the headers"},
      {ok, "--bX\r\n" + part.substr(5) + "--b--", "delimiter followed by other text"},
      {ok, "--b\r\n\r\nv\r\n--b--", "part without headers"},
      {ok, "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--", "no Content-Disposition"},
      {ok, "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b--",
       "not form-data"},
      {ok, "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--", "no name"},
      {ok, "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--",
       "unterminated name"},
      {ok, "--b\r\nContent-Disposition form-data; name=\"a\"\r\n\r\nv\r\n--b--",
       "header without colon"},
      {ok, "--b\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--b--",
       "folded header"},
      {ok, "--b\r\nContent-Disposition: form-data; name=\"a\"x\r\n\r\nv\r\n--b--",
       "text after a quoted parameter"},
      {ok, "--b\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--b--",
       "parameter without value"},
  };
  for (const auto& c : cases) {
    auto form = MultipartForm::parse(c.type, c.body);
    EXPECT_FALSE(form) << c.why;
  }
}

// An upload broken off at any byte must not pass for a shorter form, or a photo could be stored
// incomplete.
TEST(Multipart, EveryCutOfAFormIsRefusedUntilItsClosingDelimiter) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\r\n--b--";
  // The longest cut ends in "--b-", one dash short of the closing delimiter, and must still fail.
  // The whole body is parsed afterwards to show that the cuts alone caused the refusals.
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(MultipartForm::parse("multipart/form-data; boundary=b", body.substr(0, n)))
        << n;
  }
  auto whole = MultipartForm::parse("multipart/form-data; boundary=b", body);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(2u, whole->parts().size());
}

// Limits hold even for well-formed input, which bounds the work one body can cause.
TEST(Multipart, BoundsPartsAndHeaders) {
  std::string many;
  // The parts share one name, so the limit counts parts and not distinct names.
  for (int i = 0; i < 65; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
  EXPECT_FALSE(MultipartForm::parse("multipart/form-data; boundary=b", many + "--b--"));
  MultipartLimits roomy;
  // The same 65 parts pass once the limit is 65. This shows that the limit is inclusive and that
  // the default refused them for their number alone.
  roomy.maxParts = 65;
  EXPECT_TRUE(MultipartForm::parse("multipart/form-data; boundary=b", many + "--b--", roomy));

  // The padding makes a header of just over 9000 bytes in a form that is otherwise complete, so
  // its size is the only reason to refuse it.
  const std::string bigHeader = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " +
                                std::string(9000, 'p') + "\r\n\r\nv\r\n--b--";
  EXPECT_FALSE(MultipartForm::parse("multipart/form-data; boundary=b", bigHeader));
}

}  // namespace
}  // namespace evenko::http
