/*
 * Round-trips entries through the zip writer and reader: ZipDeflated builds a deflated archive in
 * memory, ZipReader::FromBuffer parses it, and Find, Name and Read look entries up by exact name
 * or index. Read takes a byte limit and refuses larger output with kTooLarge. Non-archive bytes
 * are refused with a message, while an empty buffer is an archive without entries.
 */
#include "formats/zip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::formats {
namespace {

TEST(Zip, DeflatedArchiveReadsBackEntryByEntry) {
  const std::string big(200'000, 'x');  // deflates to a few hundred bytes
  const std::vector<ZipEntry> entries = {{"a.xml", "<a/>"}, {"dir/b.txt", big}, {"empty", ""}};
  auto bytes = ZipDeflated(entries, 3);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The 200,000-byte entry only fits under 20,000 bytes if it was deflated rather than stored.
  EXPECT_LT(bytes->size(), big.size() / 10);

  auto zip = ZipReader::FromBuffer(*bytes);
  ASSERT_TRUE(zip.has_value()) << zip.error();
  EXPECT_EQ(zip->Names(), (std::vector<std::string>{"a.xml", "dir/b.txt", "empty"}));
  struct Case {
    const char* name;
    std::int64_t index;  // -1: not in the archive
    std::string data;
  } const cases[] = {
      {"a.xml", 0, "<a/>"}, {"dir/b.txt", 1, big}, {"empty", 2, ""},
      {"b.txt", -1, ""},    {"A.XML", -1, ""},  // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t index = zip->Find(c.name);
    EXPECT_EQ(index, c.index);
    if (index < 0) continue;
    EXPECT_EQ(zip->Name(index), c.name);
    // A limit of 1,048,576 bytes is above every entry here, so no case hits it.
    auto data = zip->Read(index, 1 << 20);
    ASSERT_TRUE(data.has_value()) << data.error().reason;
    EXPECT_EQ(*data, c.data);
  }
}

TEST(Zip, ReadStopsAtTheLimitWhateverTheArchiveStates) {
  const std::string big(100'001, 'y');
  auto bytes = ZipDeflated(std::vector<ZipEntry>{{"big", big}}, 9);
  ASSERT_TRUE(bytes.has_value());
  auto zip = ZipReader::FromBuffer(*bytes);
  ASSERT_TRUE(zip.has_value());
  auto at_limit = zip->Read(0, big.size());
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), big.size());
  // A limit of 100,000 bytes is one below the entry's 100,001, so the limit is inclusive.
  auto above = zip->Read(0, big.size() - 1);
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().kind, UnpackError::Kind::kTooLarge);
}

TEST(Zip, RefusesWhatIsNotAnArchive) {
  for (const std::string data :
       {std::string("PK\x03\x04 broken"), std::string("plain text, not a zip archive")}) {
    SCOPED_TRACE(data);
    auto zip = ZipReader::FromBuffer(data);
    ASSERT_FALSE(zip.has_value());
    EXPECT_FALSE(zip.error().empty());
  }
  // No bytes at all are an archive without entries.
  auto empty = ZipReader::FromBuffer("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Names().empty());
  EXPECT_EQ(empty->Find("xl/workbook.xml"), -1);
}

}  // namespace
}  // namespace korvo::formats
