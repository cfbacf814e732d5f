/*
 * Checks that extract() turns raw bytes into documents, with the format told from the content and
 * the source name used only as a label. Most tests build their input in memory, with fixtures or
 * as literals, and run it through two helpers: only() for input that should give one document,
 * failure_of() for input that should be refused. Failures surface in two ways, and the tests keep
 * them apart: a problem with the input itself is thrown as ExtractionFailed, while a problem with
 * an attachment is recorded in that document's failure field beside the documents that were read.
 * The later tests cover damaged and deeply nested input, parallel calls and the check of OCR
 * language names.
 */
#include "documents/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace platform::documents {
namespace {

using namespace std::string_literals;

// Only the time limit is set here; the other fields keep their defaults. Tests of a limit copy
// this and change one field, so that the failure they see comes from that field.
Limits limits() {
  Limits l;
  l.max_time = std::chrono::seconds(120);
  return l;
}

// The one document extracted from `bytes`.
Document only(const std::string& bytes, const Limits& l = limits()) {
  // An ExtractionFailed is not caught here, so input that is refused fails the calling test.
  auto docs = extract("file", bytes, l);
  EXPECT_EQ(docs.size(), 1u);
  // EXPECT_EQ does not stop the function, so the empty case is handled before front(), which is
  // undefined on an empty vector.
  return docs.empty() ? Document{} : docs.front();
}

// The failure `bytes` give, or "" when they extract.
std::string failure_of(const std::string& bytes, const Limits& l = limits()) {
  // Sees only what extract() throws. An attachment that could not be read does not show up here,
  // since it is reported in its Document::failure; a mail with a bad attachment therefore gives
  // "".
  try {
    extract("file", bytes, l);
  } catch (const ExtractionFailed& e) {
    return e.what();
  }
  return "";
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, and the bytes of non-ASCII UTF-8 text are negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Telling formats apart, by content only

struct DetectCase {
  const char* name;
  // A std::string and not a char pointer, because several cases hold NUL bytes that must count as
  // content.
  std::string bytes;
  std::string format;  // "" for unsupported
};

TEST(DetectFormat, ByContentNeverByName) {
  // The s suffix keeps the whole literal. Without it the string would be built from a char pointer
  // and end at the first \0, just before IHDR.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  // Several cases are near misses in pairs: a ZIP without Word content, header-like notes that are
  // no mail, a header tag that is no head tag. NUL bytes make input unsupported unless a byte
  // order mark announces UTF-16 or UTF-32. The ELF literal is split after \x7F because E is a hex
  // digit and would otherwise be read as part of the escape.
  const DetectCase cases[] = {
      {"pdf", fixtures::text_pdf({"x"}), "pdf"},
      {"pdf after junk", "garbage line\n" + fixtures::text_pdf({"x"}), "pdf"},
      {"docx", fixtures::docx_with_table_and_footnote(), "docx"},
      {"zip that is no docx", fixtures::zip({{"a.txt", "hello"}}), ""},
      {"mail", fixtures::mail("Hi", "Body"), "email"},
      {"mbox mail", "From alice@example.com Tue Mar  3 10:00:00 2026\nFrom: a@b\nTo: c@d\n\nx",
       "email"},
      {"notes that look like headers", "Subject: meeting\nTo: Bob\n\nbring the files", "text"},
      {"a line with a colon", "Note: call the client\nabout the deposition\n", "text"},
      {"html", "<!DOCTYPE html><html><body>x</body></html>", "html"},
      {"html with comment and bom", "\xEF\xBB\xBF<!-- saved --> <HTML><p>x</p></HTML>", "html"},
      {"markup inside text", "The tag <html> appears in line two\n", "text"},
      {"a header tag is no head tag", "<header>Minutes</header>\n", "text"},
      {"plain", "Just a note.\r\nSecond line.", "text"},
      {"empty", "", "text"},
      {"stray invalid bytes", "caf\xe9 au lait \xff\xfe\xfd ok", "text"},
      {"utf-16 with bom", "\xFF\xFEh\0i\0"s, "text"},
      {"utf-32 big-endian with bom", "\0\0\xFE\xFF\0\0\0h"s, "text"},
      {"nul bytes", "abc\0def"s, ""},
      {"png", png, ""},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, ""},
      {"elf",
       "\x7F"
       "ELF\x02\x01\x01\0\0\0"s,
       ""},
      {"legacy word", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0"s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.bytes), c.format) << c.name;
}

TEST(Extract, UnsupportedContentSaysWhatItLooksLike) {
  // The bytes are passed under the name photo.txt, so a decision by extension would wrongly give
  // text. The try block is written out, instead of using failure_of(), to check the exception's
  // own type as well as its message.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  try {
    extract("photo.txt", png, limits());
    FAIL() << "a PNG was extracted";
  } catch (const UnsupportedFormat& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported format: PNG image");
  }
  EXPECT_EQ(failure_of("MZ\x90\0\x03\0\0\0"s), "unsupported format: executable");
  EXPECT_EQ(failure_of("binary\0data"s), "unsupported format: binary data");
  // A password-protected Word file is a compound file holding an "EncryptedPackage" stream.
  std::string encrypted_word = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(500, '\0');
  // Appends the name in UTF-16LE, a NUL after each letter. The braces are needed: std::string{c,
  // '\0'} is a string of two characters, whereas parentheses would mean c copies of NUL.
  for (char c : std::string("EncryptedPackage")) encrypted_word += std::string{c, '\0'};
  EXPECT_EQ(failure_of(encrypted_word), "encrypted: the Office document needs a password");
}

// ---------------------------------------------------------------------------------------------
// Plain text and HTML

TEST(Extract, PlainTextIsKeptAsItIsWithInvalidBytesDropped) {
  // Line endings stay as they came, CR included. A lone \xe9 is dropped and not read as Latin-1.
  // In the UTF-16LE case the bytes 3D D8 00 DE are the units D83D and DE00, which combine to
  // U+1F600, or F0 9F 98 80 in UTF-8.
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"Line one\r\nLine two\rLine three\n", "Line one\r\nLine two\rLine three\n"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"caf\xe9 au lait\xff", "caf au lait"},
      {"\xFF\xFEh\0\xe9\0=\xd8\0\xde"s, "h\xc3\xa9\xf0\x9f\x98\x80"},  // UTF-16LE, a surrogate pair
      {"\xFE\xFF\0h\0i"s, "hi"},                                       // UTF-16BE
  };
  for (const auto& c : cases) {
    const Document d = only(c.bytes);
    EXPECT_EQ(d.format, "text");
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.source, "file");
  }
}

TEST(Extract, HtmlDropsScriptsAndStylesAndBreaksBlocks) {
  const std::string html =
      "<!DOCTYPE html><html><head><title>Ruling</title><style>p { color: red }</style>"
      "<script>var secret = 'do not index';</script></head><body>"
      "<h1>Order</h1><p>The motion is\n   <b>granted</b>.</p><script>alert(1)</script>"
      "<ul><li>One</li><li>Two &amp; three</li></ul>"
      "<table><tr><th>Date</th><th>Event</th></tr><tr><td>May 1</td><td>Hearing</td></tr></table>"
      "line<br>break<pre>  kept   as\n  is</pre><!-- a comment --></body></html>";
  const Document d = only(html);
  EXPECT_EQ(d.format, "html");
  // The title is kept although it stands in the head. Cells of a row are joined by tabs and rows
  // end in a newline; runs of white space collapse to one space except inside pre, where the
  // indent and the line break survive.
  EXPECT_EQ(d.text,
            "Ruling\nOrder\nThe motion is granted.\nOne\nTwo & three\nDate\tEvent\nMay 1\tHearing\n"
            "line\nbreak\n  kept   as\n  is\n");
}

TEST(Extract, HtmlReadsItsDeclaredCharsetAndUtf8Otherwise) {
  // The same letter by two routes: with the charset declared, the single byte E9 becomes C3 A9;
  // without a declaration the input is read as UTF-8, so C3 A9 passes through and the stray FF is
  // dropped.
  EXPECT_EQ(
      only("<html><head><meta charset=\"iso-8859-1\"></head><body>caf\xe9</body></html>").text,
      "caf\xc3\xa9\n");
  EXPECT_EQ(only("<html><body>caf\xc3\xa9 \xff</body></html>").text, "caf\xc3\xa9\n");
}

// ---------------------------------------------------------------------------------------------
// PDF

TEST(Extract, PdfPagesInOrderWithAFormFeedBetween) {
  const Document one = only(fixtures::text_pdf({"Complaint for damages\nFiled May 1"}));
  EXPECT_EQ(one.format, "pdf");
  EXPECT_EQ(one.text, "Complaint for damages\nFiled May 1\n");

  const Document two = only(fixtures::text_pdf({"First page", "Second page"}));
  // Each page ends with its own newline and the form feed stands only between pages, so the text
  // has one form feed fewer than the PDF has pages.
  EXPECT_EQ(two.text, "First page\n\fSecond page\n");
}

TEST(Extract, ScannedPageIsRecognisedWhenOcrIsOn) {
  const std::string pdf =
      fixtures::scanned_pdf("The quick brown fox jumps over the lazy dog\nExhibit 14");
  const Document d = only(pdf);
  EXPECT_EQ(d.format, "pdf");
  // Looks for phrases and not for the exact text, since recognition may differ in spacing or line
  // breaks.
  EXPECT_NE(d.text.find("quick brown fox"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("Exhibit 14"), std::string::npos) << d.text;

  Limits off = limits();
  off.ocr = false;
  // With OCR off, a page that is only an image is no failure: the document comes back with empty
  // text.
  EXPECT_EQ(only(pdf, off).text, "");

  Limits missing = limits();
  // A language that is not installed must fail the extraction and be named in the message, so that
  // it cannot be mistaken for a page without text.
  missing.ocr_languages = "xx_no_such";
  EXPECT_NE(failure_of(pdf, missing).find("xx_no_such"), std::string::npos);
}

TEST(Extract, EncryptedCorruptAndOversizedPdfsFailWithTheirReason) {
  // Three pages, so a limit of 2 is passed by one. The full text, "One\n\fTwo\n\fThree\n", is 16
  // bytes: the first page's 4 fit under the limit of 5 and the second page goes over it.
  const std::string good = fixtures::text_pdf({"One", "Two", "Three"});
  Limits pages = limits();
  pages.max_pages = 2;
  Limits text = limits();
  text.max_text_bytes = 5;
  Limits time = limits();
  // A negative time puts the deadline in the past before work begins, so the case does not depend
  // on how fast the machine is.
  time.max_time = std::chrono::milliseconds(-1);
  const struct {
    const char* name;
    std::string bytes;
    Limits limits;
    std::string reason;
  } cases[] = {
      {"encrypted", fixtures::encrypted_pdf(), limits(), "encrypted"},
      {"garbage after the header", "%PDF-1.7\n" + std::string(300, 'z'), limits(), "corrupt PDF"},
      {"truncated", good.substr(0, 40), limits(), "corrupt PDF"},
      {"too many pages", good, pages, "over the limit of 2 pages"},
      {"too much text", good, text, "over the limit of 5 bytes of text"},
      {"out of time", good, time, "over the time limit"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(c.bytes, c.limits);
    EXPECT_NE(failure.find(c.reason), std::string::npos) << c.name << ": " << failure;
  }
}

// ---------------------------------------------------------------------------------------------
// Word

TEST(Extract, DocxGivesHeadersBodyTablesFootnotesAndFootersInReadingOrder) {
  std::string expected;
  // The fixture writes the text it expects through the pointer, which keeps the document and its
  // expected text defined in one place.
  const Document d = only(fixtures::docx_with_table_and_footnote(&expected));
  EXPECT_EQ(d.format, "docx");
  EXPECT_EQ(d.text, expected);
}

TEST(Extract, BrokenDocxFailsAsCorrupt) {
  // The entry name word/document.xml is enough for the package to be taken as Word, so the
  // unclosed XML has to be reported as corrupt and not as an unsupported format.
  const std::string not_xml = fixtures::zip({{"word/document.xml", "<w:document><w:body"}});
  EXPECT_NE(failure_of(not_xml).find("corrupt Word document"), std::string::npos)
      << failure_of(not_xml);
  // A ZIP keeps its central directory at the end, so the first half of the file has lost it. Any
  // reason is accepted here, as long as there is one.
  std::string docx = fixtures::docx_with_table_and_footnote();
  // Cut inside the entries: still a ZIP by its magic bytes, no longer a readable package.
  EXPECT_NE(failure_of(docx.substr(0, docx.size() / 2)), "");
}

// ---------------------------------------------------------------------------------------------
// E-mail

TEST(Extract, MailGivesHeadersBodyAndEachAttachmentAsADocument) {
  std::string docx_text;
  const std::string docx = fixtures::docx_with_table_and_footnote(&docx_text);
  // Four attachments, each for a different rule: a plain PDF, a name with a folder and a generic
  // content type, an unsupported image, and a second file of the same name.
  const std::string bytes = fixtures::mail(
      "Signed contract", "Please find the signed contract attached.\r\nRegards",
      {{"contract.pdf", "application/pdf", fixtures::text_pdf({"Contract text", "Signatures"})},
       {"drafts/draft.docx", "application/octet-stream", docx},
       {"logo.png", "image/png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s},
       {"contract.pdf", "application/pdf", fixtures::text_pdf({"Second copy"})}},
      "<p>HTML alternative</p>");
  const auto docs = extract("inbox/mail.eml", bytes, limits());
  ASSERT_EQ(docs.size(), 5u);
  EXPECT_EQ(docs[0].source, "inbox/mail.eml");
  EXPECT_EQ(docs[0].format, "email");
  // The plain body is used and the HTML alternative left out. The body's CRLF has become a bare
  // newline.
  EXPECT_EQ(docs[0].text,
            "From: Alice Example <alice@example.com>\nTo: Bob <bob@example.com>\n"
            "Cc: Carol <carol@example.com>\nDate: Tue, 03 Mar 2026 10:00:00 +0000\n"
            "Subject: Signed contract\n\nPlease find the signed contract attached.\nRegards");
  EXPECT_EQ(docs[1].source, "inbox/mail.eml/contract.pdf");
  EXPECT_EQ(docs[1].format, "pdf");
  EXPECT_EQ(docs[1].text, "Contract text\n\fSignatures\n");
  // The folder in the attachment's name is dropped: drafts/draft.docx is listed as draft.docx
  // under the mail's own source.
  EXPECT_EQ(docs[2].source, "inbox/mail.eml/draft.docx");
  EXPECT_EQ(docs[2].text, docx_text);
  EXPECT_EQ(docs[3].source, "inbox/mail.eml/logo.png");
  // The image does not make extract() throw. It keeps its place in the list with a failure and no
  // text, and the attachment after it is still read.
  EXPECT_EQ(docs[3].failure, "unsupported format: PNG image");
  EXPECT_EQ(docs[3].text, "");
  // A repeated name gets a number, so that sources within one mail stay distinct.
  EXPECT_EQ(docs[4].source, "inbox/mail.eml/contract.pdf (2)");
  EXPECT_EQ(docs[4].text, "Second copy\n");
  for (std::size_t i : {0, 1, 2, 4}) EXPECT_EQ(docs[i].failure, "") << i;
}

TEST(Extract, MailWithOnlyAnHtmlBodyAndEncodedHeaders) {
  const std::string bytes = fixtures::mail(
      "=?iso-8859-1?Q?R=E9sum=E9?=", "", {},
      "<html><head><style>x{}</style></head><body><p>Hello</p><p>World</p></body></html>");
  const auto docs = extract("m.eml", bytes, limits());
  ASSERT_EQ(docs.size(), 1u);
  // The header's encoded word =E9 in ISO-8859-1 becomes C3 A9 in UTF-8. With the plain body empty,
  // the HTML one is used, without its style text.
  EXPECT_NE(docs[0].text.find("Subject: R\xc3\xa9sum\xc3\xa9\n\nHello\nWorld\n"), std::string::npos)
      << docs[0].text;
}

TEST(Extract, AttachedMailsNestDownToTheDepthLimit) {
  // mail 0 holds mail 1, which holds mail 2, which holds a PDF.
  std::string inner = fixtures::mail(
      "Level two", "two", {{"deep.pdf", "application/pdf", fixtures::text_pdf({"Deep"})}});
  std::string middle =
      fixtures::mail("Level one", "one", {{"level2.eml", "message/rfc822", inner}});
  const std::string outer =
      fixtures::mail("Top", "top", {{"level1.eml", "message/rfc822", middle}});
  // Lists the sources in order and marks those with a failure by " !", so one comparison covers
  // both the order and the outcome.
  auto sources = [](const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.source + (d.failure.empty() ? "" : " !"));
    return out;
  };
  Limits deep = limits();
  // Depth counts the steps down from the outer mail: level1.eml is at 1, level2.eml at 2 and
  // deep.pdf at 3, so a limit of 3 still reaches the PDF.
  deep.max_depth = 3;
  EXPECT_EQ(sources(extract("a.eml", outer, deep)),
            (std::vector<std::string>{"a.eml", "a.eml/level1.eml", "a.eml/level1.eml/level2.eml",
                                      "a.eml/level1.eml/level2.eml/deep.pdf"}));
  Limits shallow = limits();
  // With a limit of 1, level1.eml is read and level2.eml, at depth 2, is listed with a failure. It
  // is not opened, so deep.pdf does not appear at all.
  shallow.max_depth = 1;
  const auto docs = extract("a.eml", outer, shallow);
  EXPECT_EQ(sources(docs), (std::vector<std::string>{"a.eml", "a.eml/level1.eml",
                                                     "a.eml/level1.eml/level2.eml !"}));
  EXPECT_NE(docs.back().failure.find("limit of 1"), std::string::npos);
  EXPECT_EQ(docs[1].format, "email");
  EXPECT_NE(docs[1].text.find("Subject: Level one"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Hostile input and threads

TEST(Extract, HostileInputNeverCrashes) {
  const std::string pdf = fixtures::text_pdf({"One", "Two"});
  const std::string docx = fixtures::docx_with_table_and_footnote();
  const std::string mail =
      fixtures::mail("x", "y", {{"a.pdf", "application/pdf", fixtures::text_pdf({"z"})}});
  std::vector<std::string> inputs;
  for (const std::string* whole : {&pdf, &docx, &mail}) {
    // Takes at most 23 positions spread over the file; the + 1 keeps the step above zero for short
    // input. For 1000 bytes the step is 44 and the cuts run 1, 45 and so on to 969. Each gives a
    // truncated copy and a full-length one with a single byte changed; XOR with a non-zero value
    // cannot leave the byte as it was.
    for (std::size_t cut = 1; cut < whole->size(); cut += whole->size() / 23 + 1) {
      inputs.push_back(whole->substr(0, cut));
      std::string flipped = *whole;
      flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
      inputs.push_back(flipped);
    }
  }
  std::string nested_html = "<html><body>";
  // None of the elements is closed, so the tree is as deep as the loop is long. Code that recursed
  // once per level could run out of stack here.
  for (int i = 0; i < 200000; ++i) nested_html += "<div>";
  inputs.push_back(nested_html + "deep");
  std::string nested_mail =
      "From: a@b\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b0\n\n";
  // Each part opens under boundary b0, b1 and so on, and declares the next one, giving 2000 nested
  // multiparts without a closing boundary.
  for (int i = 0; i < 2000; ++i) {
    nested_mail += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
                   std::to_string(i + 1) + "\n\n";
  }
  inputs.push_back(nested_mail);
  // Entities defined in terms of one another, so that the text multiplies at each level if they
  // are expanded.
  inputs.push_back(
      "<?xml version=\"1.0\"?><!DOCTYPE html [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<html><body>&c;&c;&c;&c;&c;&c;&c;</body></html>");
  for (const auto& input : inputs) {
    try {
      for (const auto& d : extract("hostile", input, limits())) {
        // Refusing the input is as good as reading it, but a document must not carry both a
        // failure and text. Exceptions other than ExtractionFailed are not caught and fail the
        // test.
        EXPECT_TRUE(d.failure.empty() || d.text.empty());
      }
    } catch (const ExtractionFailed&) {
    }
  }
}

TEST(Extract, ManyThreadsAtOnceGiveTheSameResults) {
  const std::string scanned = fixtures::scanned_pdf("Deposition transcript page");
  const std::string text = fixtures::text_pdf({"Alpha", "Beta"});
  std::string docx_expected;
  const std::string docx = fixtures::docx_with_table_and_footnote(&docx_expected);
  const std::string mail =
      fixtures::mail("x", "body", {{"a.pdf", "application/pdf", fixtures::text_pdf({"Att"})}});
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized, so each thread can append to its own element
  // without a lock.
  std::vector<std::string> problems(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Compared in lower case and by one word, so that a difference in recognised capitals does
        // not count as a failure.
        if (lower(extract("s", scanned, limits())[0].text).find("deposition") == std::string::npos)
          problems[t] += "ocr ";
        if (extract("t", text, limits())[0].text != "Alpha\n\fBeta\n") problems[t] += "pdf ";
        if (extract("d", docx, limits())[0].text != docx_expected) problems[t] += "docx ";
        if (extract("m", mail, limits()).at(1).text != "Att\n") problems[t] += "mail ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each mismatch adds a tag such as "ocr " or "pdf ", so the printed string tells which format
  // went wrong and in how many rounds.
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

TEST(CheckOcrLanguages, AcceptsInstalledAndNamesTheMissingOne) {
  EXPECT_NO_THROW(check_ocr_languages("eng"));
  // The list is split at "+", and the message must name the part at fault: "eng+" leaves an empty
  // last name, shown as ''. A name shaped like a path is refused too.
  const struct {
    std::string languages, named;
  } cases[] = {{"eng+zz_missing", "zz_missing"}, {"eng+", "''"}, {"../etc", "../etc"}};
  for (const auto& c : cases) {
    try {
      check_ocr_languages(c.languages);
      // ADD_FAILURE records the problem and goes on, so the remaining cases are still tried; FAIL
      // would leave the test.
      ADD_FAILURE() << c.languages << " accepted";
    } catch (const ExtractionFailed& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::documents
