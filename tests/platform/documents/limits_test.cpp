// The extractors read a document whole or refuse it with a reason, and keep to its limits: one
// deadline for a mail and its attachments, the clock read while markup is parsed, memory that
// follows the text rather than the markup, and OCR within its pixel cap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "documents/documents.h"
#include "fixtures.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VERQUILL_SANITIZED 1
#else
#define VERQUILL_SANITIZED 0
#endif

namespace platform::documents {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

Limits limits() {
  Limits l;
  l.max_time = std::chrono::seconds(120);
  return l;
}

// The failure `bytes` give, or "" when they extract.
std::string failure_of(const std::string& bytes, const Limits& l = limits()) {
  try {
    extract("file", bytes, l);
  } catch (const ExtractionFailed& e) {
    return e.what();
  }
  return "";
}

std::string text_of(const std::string& bytes, const Limits& l = limits()) {
  return extract("file", bytes, l).at(0).text;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

const std::string W_NS = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// A Word package whose main part has this body (inside <w:body>).
std::string docx_with_body(const std::string& body) {
  return fixtures::zip(
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
        "PartName=\"/word/document.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
       {"word/document.xml", "<?xml version=\"1.0\"?><w:document " + W_NS + "><w:body>" + body +
                                 "</w:body></w:document>"}});
}

std::string paragraph(const std::string& text) {
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// ---------------------------------------------------------------------------------------------
// One deadline for a mail and everything attached to it

TEST(Extract, AnEmailsAttachmentsShareItsDeadline) {
  std::string html = "<html><body>";
  for (int i = 0; i < 20000; ++i)
    html += "<p>The witness testified about <b>exhibit</b> " + std::to_string(i) + "</p>";
  html += "</body></html>";
  std::vector<std::string> pages(300, "The court granted the motion\nand the parties filed notice");
  std::string docx_body;
  for (int i = 0; i < 30000; ++i) docx_body += paragraph("Clause " + std::to_string(i));
  const struct {
    const char* name;
    fixtures::Attachment attachment;
  } cases[] = {
      {"pdf", {"a.pdf", "application/pdf", fixtures::text_pdf(pages)}},
      {"html", {"a.html", "text/html", html}},
      {"docx", {"a.docx", "application/octet-stream", docx_with_body(docx_body)}},
      // The attachments of an attached mail run against the outer mail's deadline too.
      {"mail", {"a.eml", "message/rfc822", fixtures::mail("inner", "inner", {}, html)}},
  };
  constexpr int COPIES = 12;
  for (const auto& c : cases) {
    // How long the mail takes to read without its attachments, and one attachment alone, on this
    // machine (the quickest of three).
    const std::string many = fixtures::mail("many", "body", std::vector(COPIES, c.attachment));
    auto quickest = [](const std::function<void()>& work) {
      double best = 1e9;
      for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return best;
    };
    Limits none = limits();
    none.max_depth = 0;
    // The times are measured on this machine, which other work may slow down between the
    // measure and the run: a run whose outcome the measure does not explain (the mail itself out
    // of time, or every attachment read) is measured and tried again, a few times.
    int read = 0, late = 0;
    bool well_formed = true;
    std::string format;
    long long limit_ms = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const double mail = quickest([&] { extract("m", many, none); });
      const double one = quickest([&] { extract("a", c.attachment.bytes, limits()); });
      // Enough time for the mail and about three of its attachments, not for twelve.
      Limits l = limits();
      l.max_time = std::chrono::milliseconds(static_cast<long long>(mail + 3 * one) + 1);
      limit_ms = l.max_time.count();
      std::vector<platform::documents::Document> docs;
      try {
        docs = extract("m", many, l);
      } catch (const platform::documents::ExtractionFailed&) {
        continue;
      }
      read = late = 0;
      bool over = false;
      for (std::size_t i = 1; i < docs.size() && i <= COPIES; ++i) {
        const bool timed_out = docs[i].failure.find("over the time limit") != std::string::npos;
        // Once one attachment is out of time, so is every one after it.
        well_formed = well_formed && (docs[i].failure.empty() || timed_out) && (!over || timed_out);
        over = over || timed_out;
        (timed_out ? late : read) += 1;
      }
      format = docs.at(0).format;
      if (late >= 1 && read <= COPIES * 2 / 3) break;
    }
    EXPECT_TRUE(well_formed) << c.name;
    EXPECT_EQ(format, "email") << c.name;
    EXPECT_GE(late, 1) << c.name << ": " << read << " read in " << limit_ms << " ms";
    EXPECT_LE(read, COPIES * 2 / 3) << c.name << ": each attachment had a deadline of its own";
  }
}

// ---------------------------------------------------------------------------------------------
// Markup read whole however deep or long

TEST(Extract, DeepAndLongMarkupIsReadWhole) {
  auto nested_divs = [](int depth) {
    return "<html><body>" + repeat("<div>", depth) + "deep" + repeat("</div>", depth) +
           "<p>after</p></body></html>";
  };
  auto unclosed_fonts = [](int depth) {
    return "<html><body>" + repeat("<font>x", depth) + "deep<p>after</p></body></html>";
  };
  const std::string long_text(10'000'100, 'x');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> pieces;  // in this order in the text
    std::size_t size = 0;             // of the text, when known
  } cases[] = {
      {"300 divs", nested_divs(300), {"deep\nafter\n"}, 11},
      {"3000 divs", nested_divs(3000), {"deep\nafter\n"}, 11},
      {"50000 divs", nested_divs(50000), {"deep\nafter\n"}, 11},
      {"300 unclosed fonts", unclosed_fonts(300), {"xxxxdeep", "after"}},
      {"5000 unclosed fonts", unclosed_fonts(5000), {"xxxxdeep", "after"}},
      {"a text node over 10 MB",
       "<html><body><pre>" + long_text + "</pre></body></html>",
       {"xxxx"},
       long_text.size() + 1},
      {"a mail's html body", fixtures::mail("deep", "", {}, nested_divs(300)), {"deep\nafter\n"}},
      {"300 levels in a Word part",
       docx_with_body(repeat("<w:sdt><w:sdtContent>", 150) + paragraph("deep") +
                      repeat("</w:sdtContent></w:sdt>", 150) + paragraph("after")),
       {"deep\nafter\n"},
       11},
      {"3000 levels in a Word part",
       docx_with_body(repeat("<w:sdt><w:sdtContent>", 1500) + paragraph("deep") +
                      repeat("</w:sdtContent></w:sdt>", 1500) + paragraph("after")),
       {"deep\nafter\n"},
       11},
      {"a Word text over 10 MB",
       docx_with_body(paragraph(long_text) + paragraph("after")),
       {"xxxx", "after"},
       long_text.size() + 7},
  };
  for (const auto& c : cases) {
    std::string text;
    try {
      text = text_of(c.bytes);
    } catch (const ExtractionFailed& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    std::size_t at = 0;
    for (const auto& piece : c.pieces) {
      const auto found = text.find(piece, at);
      EXPECT_NE(found, std::string::npos)
          << c.name << ": no '" << piece << "' in " << text.substr(0, 200) << "...";
      at = found == std::string::npos ? at : found + piece.size();
    }
    if (c.size) {
      EXPECT_EQ(text.size(), c.size) << c.name;
    }
  }
}

TEST(Extract, MarkupThatCannotBeReadWholeFailsWithItsReason) {
  // libxml2 stops at the first bytes its declared character set cannot decode.
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"undecodable shift_jis",
       "<html><head><meta charset=\"shift_jis\"></head><body><p>before</p>\x81\x20\xff"
       "<p>after</p></body></html>",
       "the HTML cannot be read whole: input conversion failed"},
      {"undecodable iso-2022-jp",
       "<html><head><meta charset=\"iso-2022-jp\"></head><body><p>before</p>\x1b$B\xff\xff"
       "<p>after</p></body></html>",
       "the HTML cannot be read whole: input conversion failed"},
      {"a Word part cut short",
       fixtures::zip({{"word/document.xml",
                       "<w:document " + W_NS + "><w:body>" + paragraph("before") + "<w:p>"}}),
       "corrupt Word document: word/document.xml is not well-formed XML"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(c.bytes);
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
  }
}

// ---------------------------------------------------------------------------------------------
// The clock is read while markup is parsed

TEST(Extract, WideElementsAreStoppedByTheDeadline) {
  // libxml2 compares each attribute of a tag with those before it; ten thousand take it a
  // noticeable time, after which the deadline has passed.
  std::string attributes;
  for (int i = 0; i < 10000; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
  std::string w_attributes;
  for (int i = 0; i < 10000; ++i) w_attributes += " w:a" + std::to_string(i) + "=\"x\"";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"html", "<html><body><p" + attributes + ">text</p></body></html>"},
      {"mail html body",
       fixtures::mail("wide", "", {}, "<html><body><p" + attributes + ">x</p></body></html>")},
      {"docx", docx_with_body("<w:p" + w_attributes + ">" + paragraph("text") + "</w:p>")},
  };
  Limits l = limits();
  l.max_time = std::chrono::milliseconds(20);
  for (const auto& c : cases) {
    EXPECT_NE(failure_of(c.bytes, l).find("over the time limit"), std::string::npos) << c.name;
    // With time enough they are read.
    EXPECT_NE(text_of(c.bytes).find("t"), std::string::npos) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// U+0000 and UTF-32

TEST(Extract, NoTextHoldsUPlus0000AndUtf32IsRead) {
  const std::string qua_le = "\xFF\xFE\0\0q\0\0\0u\0\0\0a\0\0\0"s;
  const std::string qua_be = "\0\0\xFE\xFF\0\0\0q\0\0\0u\0\0\0a"s;
  const struct {
    const char* name;
    std::string bytes;
    std::string text;  // of the first document
    std::size_t documents = 1;
  } cases[] = {
      {"utf-32le", qua_le, "qua"},
      {"utf-32be", qua_be, "qua"},
      {"utf-32 beyond U+10FFFF, a surrogate, U+0000, a cut unit",
       "\xFF\xFE\0\0h\0\0\0\0\0\x11\0\0\xD8\0\0\0\0\0\0\x00\xF6\x01\0i\0\0\0!\0"s,
       "h\xF0\x9F\x98\x80i"},
      {"utf-32 é", "\0\0\xFE\xFF\0\0\0\xE9"s, "\xC3\xA9"},
      {"utf-16 with U+0000", "\xFF\xFEh\0\0\0i\0"s, "hi"},
      {"html with &#0;", "<html><body><p>a&#0;b</p></body></html>", "ab\n"},
      {"mail body with =00",
       "From: a@example.com\r\nTo: b@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nzero=00here\r\n",
       "From: a@example.com\nTo: b@example.com\n\nzerohere\n"},
      {"pdf string with a NUL", fixtures::text_pdf({"a\0b"s}), "ab\n"},
  };
  for (const auto& c : cases) {
    std::vector<Document> docs;
    try {
      docs = extract("file", c.bytes, limits());
    } catch (const ExtractionFailed& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    ASSERT_EQ(docs.size(), c.documents) << c.name;
    EXPECT_EQ(docs[0].text, c.text) << c.name;
  }
  // An attachment's text, too.
  const auto docs = extract(
      "m", fixtures::mail("x", "y", {{"u.txt", "text/plain", "\xFF\xFEo\0\0\0k\0"s}}), limits());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].text, "ok");
  EXPECT_EQ(detect_format(qua_be), "text");
  EXPECT_EQ(detect_format(qua_le), "text");
}

// ---------------------------------------------------------------------------------------------
// Mails told by their fields, however many header lines they have

TEST(DetectFormat, MailsAreToldByTheirFieldsHoweverManyHeaderLines) {
  auto mail_with = [](std::size_t received) {
    std::string out;
    for (std::size_t i = 0; i < received; ++i) {
      out += "Received: from relay" + std::to_string(i) + ".example.com by mx.example.com\r\n";
    }
    return out +
           "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: "
           "Hops\r\n\r\nBody\r\n";
  };
  for (std::size_t received : {0, 1998, 1999, 2000, 2001, 20000}) {
    const std::string bytes = mail_with(received);
    EXPECT_EQ(detect_format(bytes), "email") << received;
    EXPECT_EQ(text_of(bytes),
              "From: Alice <alice@example.com>\nTo: bob@example.com\nSubject: Hops\n\nBody\n")
        << received;
  }
  // Lines that look like fields but name no sender or trace stay text, however many.
  std::string notes;
  for (int i = 0; i < 5000; ++i) notes += "Subject: item " + std::to_string(i) + "\nTo: team\n";
  EXPECT_EQ(detect_format(notes + "\nbody"), "text");
}

// ---------------------------------------------------------------------------------------------
// Mails parsed on many threads at once

TEST(Extract, MailsAreParsedOnManyThreadsAtOnce) {
  std::vector<std::string> mails;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    mails.push_back(
        fixtures::mail("=?utf-8?Q?R=C3=A9sum=C3=A9_" + n + "?=", "Plain body " + n,
                       {{"note" + n + ".txt", "text/plain", "Attached note " + n},
                        {"inner" + n + ".eml", "message/rfc822",
                         fixtures::mail("inner " + n, "", {}, "<p>Inner html " + n + "</p>")}},
                       "<p>Html body " + n + "</p>"));
  }
  auto texts = [&](const std::string& mail) {
    std::string out;
    for (const auto& d : extract("m", mail, limits()))
      out += d.source + "|" + d.text + "|" + d.failure + "\n";
    return out;
  };
  std::vector<std::string> expected;
  for (const auto& m : mails) expected.push_back(texts(m));
  EXPECT_NE(expected[3].find("Inner html 3"), std::string::npos) << expected[3];
  std::vector<std::string> problems(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % mails.size();
        if (texts(mails[i]) != expected[i]) problems[t] += "mail " + std::to_string(i) + " ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

// ---------------------------------------------------------------------------------------------
// Damaged Word files

TEST(Extract, DamagedWordFilesAreRefusedAsCorruptWordDocuments) {
  const std::string good = fixtures::docx_with_table_and_footnote();
  // The entry's compressed data damaged: the name of word/document.xml in its local header is
  // followed by the deflated bytes.
  std::string damaged = good;
  const std::size_t entry = damaged.find("word/document.xml");
  for (std::size_t i = entry + 40; i < entry + 80 && i < damaged.size(); ++i) damaged[i] ^= 0x55;
  const std::string types_naming_main =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
      "PartName=\"/word/main.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string sheet_types =
      "<?xml version=\"1.0\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
      "PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>";
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;  // the start of it; "" when it is read
  } cases[] = {
      {"main part not XML", fixtures::zip({{"word/document.xml", "<w:document><w:body"}}),
       "corrupt Word document: word/document.xml is not well-formed XML"},
      {"main part named but missing", fixtures::zip({{"[Content_Types].xml", types_naming_main}}),
       "corrupt Word document: no word/main.xml"},
      {"main part damaged", damaged, "corrupt Word document: "},
      {"cut in half", good.substr(0, good.size() / 2),
       "corrupt Word document: not a readable ZIP package"},
      {"cut after its first entry", good.substr(0, good.find("PK\x03\x04", 4) + 10),
       "corrupt Word document: not a readable ZIP package"},
      {"cut inside word/document.xml", good.substr(0, entry + 30),
       "corrupt Word document: not a readable ZIP package"},
      {"main part named elsewhere",
       fixtures::zip({{"[Content_Types].xml", types_naming_main},
                      {"word/main.xml", "<w:document " + W_NS + "><w:body>" + paragraph("Moved") +
                                            "</w:body></w:document>"}}),
       ""},
      {"a workbook",
       fixtures::zip({{"[Content_Types].xml", sheet_types}, {"xl/workbook.xml", "<x/>"}}),
       "unsupported format: ZIP archive"},
      {"a workbook cut short",
       fixtures::zip({{"[Content_Types].xml", sheet_types}, {"xl/workbook.xml", "<x/>"}})
           .substr(0, 150),
       "unsupported format: ZIP archive"},
      {"an archive", fixtures::zip({{"notes.txt", "hello"}}), "unsupported format: ZIP archive"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(c.bytes);
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
    if (c.failure.empty()) {
      EXPECT_EQ(text_of(c.bytes), "Moved\n") << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// OCR within its pixel cap

TEST(Extract, PagesTooLargeToRecogniseWithinThePixelCapAreRefused) {
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> pages;
    std::string failure;  // "" when read
  } cases[] = {
      {"letter", {{612, 792}}, ""},
      {"a long strip", {{100, 60000}}, ""},
      {"100 000 pt square",
       {{100000, 100000}},
       "page 1 is too large to recognise: 100000 × 100000 pt"},
      {"30 000 pt square", {{30000, 30000}}, "page 1 is too large to recognise: 30000 × 30000 pt"},
      {"a strip too long for any side",
       {{10, 200000}},
       "page 1 is too large to recognise: 10 × 200000 pt"},
      {"the second page",
       {{612, 792}, {50000, 40000}},
       "page 2 is too large to recognise: 50000 × 40000 pt"},
  };
  for (const auto& c : cases) {
    const std::string pdf = fixtures::blank_pdf(c.pages);
    EXPECT_EQ(failure_of(pdf), c.failure) << c.name;
    Limits off = limits();
    off.ocr = false;
    EXPECT_EQ(failure_of(pdf, off), "") << c.name << " without OCR";
  }
}

// ---------------------------------------------------------------------------------------------
// Under an address-space limit, as the extraction workers run

// The size of this process's address space, in bytes.
std::size_t address_space() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  in >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Extracts `bytes` with `room` bytes of address space to spare, and prints "text <size>" or
// "failed <reason>" on stderr; then exits.
[[noreturn]] void extract_within(const std::string& bytes, std::size_t room) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = address_space() + room;
  setrlimit(RLIMIT_AS, &limit);
  std::string result;
  try {
    Limits l = limits();
    l.max_text_bytes = std::size_t{1} << 30;
    result = "text " + std::to_string(extract("file", bytes, l).at(0).text.size());
  } catch (const ExtractionFailed& e) {
    result = "failed " + std::string(e.what());
  }
  limit.rlim_cur = hard;
  setrlimit(RLIMIT_AS, &limit);
  std::fprintf(stderr, "%s\n", result.c_str());
  std::exit(0);
}

TEST(ExtractUnderAMemoryLimit, ReadsWithinItOrSaysItIsOver) {
  if (VERQUILL_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const struct {
    const char* name;
    std::function<std::string()> make;
    std::string result;  // a regular expression for the line printed
    std::size_t room = 160 * MiB;
  } cases[] = {
      // 40 MiB of empty runs: a tree of them would take over a gigabyte.
      {"docx of empty elements",
       [] { return docx_with_body(repeat("<w:r/>", 7 * MiB) + paragraph("end")); }, "^text 4\n"},
      {"docx attribute too long to hold",
       [] { return docx_with_body("<w:p w:x=\"" + std::string(100 * MiB, 'a') + "\"/>"); },
       "(^|\n)failed over the memory limit\n"},
      {"html text too long to hold",
       [] { return "<html><body>" + std::string(300 * MiB, 'a') + "</body></html>"; },
       "(^|\n)failed over the memory limit\n"},
      {"plain text too long to hold", [] { return std::string(300 * MiB, 'a') + "\xff"; },
       "(^|\n)failed over the memory limit\n"},
      {"a huge blank page",
       [] {
         return fixtures::blank_pdf({{100000, 100000}});
       },
       "^failed page 1 is too large to recognise"},
      {"a big blank page",
       [] {
         return fixtures::blank_pdf({{14400, 14400}});
       },
       "^text 0\n"},
      // Poppler gives a bitmap it cannot allocate as a single pixel: the page is not blank.
      {"a big blank page without room for its bitmap",
       [] {
         return fixtures::blank_pdf({{14400, 14400}});
       },
       "(^|\n)failed over the memory limit\n", 24 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(extract_within(c.make(), c.room), testing::ExitedWithCode(0), c.result) << c.name;
  }
}

}  // namespace
}  // namespace platform::documents
