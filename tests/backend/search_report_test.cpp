// The term report's pure parts: the list of terms a form gives, and the CSV file of a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/advisors/retrieval/search.h"
#include "backend/core/errors.h"

namespace {

using namespace verquill::advisors::retrieval;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SearchTermList, OneTermPerLineWithoutBlankLinesOrTheWhiteSpaceAround) {
  struct Case {
    std::string what, lines;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"LF", "acme\nglobex", {"acme", "globex"}},
      {"CRLF, and a last line end", "acme\r\nglobex\r\n", {"acme", "globex"}},
      {"blank lines and blanks around",
       "\n  acme w/5 recall \t\n\r\n \n\"notice of\"\n",
       {"acme w/5 recall", "\"notice of\""}},
      {"nothing but blank lines", "\n \r\n\t", {}},
      {"a term that is the same twice stays twice", "acme\nacme", {"acme", "acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terms_of(c.lines), c.terms);
  }
}

TEST(SearchTermList, AtMostTheLimitOfTerms) {
  std::string lines;
  for (std::size_t i = 0; i < MAX_TERMS; ++i) {
    lines += std::to_string(i);
    lines += "\n\n";
  }
  EXPECT_EQ(terms_of(lines).size(), MAX_TERMS);
  EXPECT_THROW(terms_of(lines + "one more"), verquill::core::OutOfRange);
}

TEST(SearchTermReport, TheCsvFileQuotesAsRfc4180AndDisarmsFormulas) {
  TermReport report;
  report.terms = {
      {"acme", std::nullopt, 3, 7, 1},
      {"=HYPERLINK(\"http://x\")", std::nullopt, 0, 0, 0},
      {"+1", std::nullopt, 1, 1, 0},
      {"-recall", std::nullopt, 2, 2, 0},
      {"@invoice", std::nullopt, 1, 1, 1},
      {"\"notice of\" w/5 default", std::nullopt, 1, 2, 0},
      {"a, b", std::nullopt, 1, 1, 0},
      {"(bad", "at character 1: the ( opened here is not closed", 0, 0, 0},
      {"x\"", "at character 2: the quote opened here is not closed", 0, 0, 0},
  };
  report.documents_hit = 5;
  report.documents_total = 9;
  EXPECT_EQ(report_csv(report),
            "Term,Documents,Chunks,Only this term,Error\r\n"
            "acme,3,7,1,\r\n"
            "\"'=HYPERLINK(\"\"http://x\"\")\",0,0,0,\r\n"
            "'+1,1,1,0,\r\n"
            "'-recall,2,2,0,\r\n"
            "'@invoice,1,1,1,\r\n"
            "\"\"\"notice of\"\" w/5 default\",1,2,0,\r\n"
            "\"a, b\",1,1,0,\r\n"
            "(bad,,,,at character 1: the ( opened here is not closed\r\n"
            "\"x\"\"\",,,,at character 2: the quote opened here is not closed\r\n"
            "Any term,5,,,\r\n");
  const auto json = report_json(report);
  EXPECT_EQ(json["documents_hit"], 5);
  EXPECT_EQ(json["documents_total"], 9);
  EXPECT_EQ(json["terms"][0]["chunks"], 7);
  EXPECT_TRUE(json["terms"][7]["documents"].is_null());
  EXPECT_EQ(json["terms"][7]["error"], "at character 1: the ( opened here is not closed");
}

TEST(SearchTermReport, AnEmptyReportStillHasItsHeaderAndTotal) {
  EXPECT_EQ(report_csv({}), "Term,Documents,Chunks,Only this term,Error\r\nAny term,0,,,\r\n");
  EXPECT_THAT(report_json({})["terms"], IsEmpty());
}

}  // namespace
