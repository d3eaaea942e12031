// Comma-separated values with standard quoting: a strict reader and a writer of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::formats {

// Comma-separated records with standard quoting, as strict as the common CSV readers: no
// comment lines, leading space kept, quotes must be well formed, every record as wide as the
// first. Blank lines are skipped and a line end of CR LF counts as LF.
class CSVReader {
 public:
  explicit CSVReader(std::string_view data) : data_(data) {}

  enum class Result : std::uint8_t { kRecord, kEnd, kError };
  // The next record into fields (kRecord), the end of the data (kEnd), or the reason the next
  // record cannot be read into err (kError).
  [[nodiscard]] Result Read(std::vector<std::string>* fields, std::string* err);

 private:
  // The next line with its line feed (CR LF made LF); false at the end of the data.
  bool readLine(std::string* line);
  Result fail(std::string* err, int start, int line, int col, std::string_view what);

  std::string_view data_;
  std::size_t pos_ = 0;
  int lines_ = 0;
  std::size_t width_ = 0;
};

// Every record of the data as CSVReader reads them; the first record that cannot be read fails
// the whole read with its reason.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, std::string> ReadCSVRecords(
    std::string_view data);

// A field as a writer with standard quoting writes it: quoted when it holds a comma, a quote, a
// line break or a leading space (or is "\\." alone), inner quotes doubled.
std::string CSVField(std::string_view value);

// The fields as one record, each as CSVField writes it, ended by a line feed.
std::string CSVRecord(const std::vector<std::string>& fields);

}  // namespace korvo::formats
