/*
 * Table tests for the CSV reader and writer. Each reading case gives input text and either the
 * records expected or the exact error message. The writing test checks how each single field is
 * quoted. It then joins every field into one record and reads that record back, so the writer's
 * quoting must match what the reader accepts.
 */
#include "formats/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::formats {
namespace {

using Records = std::vector<std::vector<std::string>>;

// The inputs cover CR LF endings, a blank line that is skipped, doubled quotes inside a quoted
// field, and a newline inside quotes. They also cover spaces kept at both ends, empty input that
// gives no records, and the line and column that each parse error reports.
TEST(CSV, ReadsStandardQuotingOrNamesTheFault) {
  struct Case {
    const char* data;
    Records want;
    const char* err;  // nullptr: reads
  } const cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, nullptr},
      {"a,b\r\n\r\n1,2", {{"a", "b"}, {"1", "2"}}, nullptr},  // CR LF, blank line skipped
      {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}, nullptr},
      {"\"two\nlines\",z\n", {{"two\nlines", "z"}}, nullptr},
      {" lead,trail \n", {{" lead", "trail "}}, nullptr},
      {"", {}, nullptr},
      {"a,b\n1\n", {}, "record on line 2: wrong number of fields"},
      {"a,b\"c\n", {}, "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"\"open\n", {}, "parse error on line 1, column 7: extraneous or missing \" in quoted-field"},
      {"\"a\"b\n", {}, "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so the trace tags any failure with the input that caused it.
    SCOPED_TRACE(c.data);
    auto got = ReadCSVRecords(c.data);
    if (c.err == nullptr) {
      // An ASSERT inside the loop returns from the whole test, so the first failing case also
      // skips the cases after it. The streamed error shows the reader's own message.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.err);
    }
  }
}

// Quotes are added for a comma, a quote, a newline, a leading space or a backslash-dot. An empty
// field and a trailing space are left bare.
TEST(CSV, WritesWhatItReadsBack) {
  struct Case {
    const char* field;
    const char* want;
  } const cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"\\.", "\"\\.\""},
      {"trail ", "trail "},
  };
  // Each field is collected into one record, which must end in a newline and read back as a single
  // record equal to the fields.
  std::vector<std::string> fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(CSVField(c.field), c.want);
    fields.emplace_back(c.field);
  }
  const std::string record = CSVRecord(fields);
  EXPECT_TRUE(record.ends_with('\n'));
  auto back = ReadCSVRecords(record);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, Records{fields});
}

}  // namespace
}  // namespace korvo::formats
