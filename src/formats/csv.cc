// Comma-separated values with standard quoting.
#include "formats/csv.h"

#include "base/format.h"
#include "base/text.h"

namespace korvo::formats {
namespace {

// 1 or 0. Since readLine turns CR LF into LF, a line equal to this length is blank, and cutting it
// off leaves the last field without its line end.
std::size_t lengthNL(std::string_view line) { return line.ends_with('\n') ? 1 : 0; }

}  // namespace

// Counts a line on every call, including the one that finds the end. Lines keep their line feed; a
// last line without one loses a trailing CR.
bool CSVReader::readLine(std::string* line) {
  ++lines_;
  if (pos_ >= data_.size()) {
    line->clear();
    return false;
  }
  std::size_t nl = data_.find('\n', pos_);
  std::size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
  line->assign(data_.substr(pos_, end - pos_));
  pos_ = end;
  if (nl == std::string_view::npos && line->ends_with('\r')) line->pop_back();
  if (line->size() >= 2 && line->ends_with("\r\n")) {
    line->erase(line->size() - 2, 1);
  }
  return true;
}

// Names both lines when a quoted field carried the record past its first line; returns kError so
// callers can return it directly.
CSVReader::Result CSVReader::fail(std::string* err, int start, int line, int col,
                                  std::string_view what) {
  *err = start != line ? base::Sprintf("record on line %d; parse error on line %d, column %d: %s",
                                       start, line, col, what)
                       : base::Sprintf("parse error on line %d, column %d: %s", line, col, what);
  return Result::kError;
}

CSVReader::Result CSVReader::Read(std::vector<std::string>* fields, std::string* err) {
  constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
  constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";
  std::string line;
  bool more = false;
  while ((more = readLine(&line))) {
    if (line.size() != lengthNL(line)) break;  // blank lines do not count
  }
  if (!more) return Result::kEnd;
  fields->clear();
  const int start = lines_;
  int posLine = lines_;
  int col = 1;
  std::string_view rest = line;
  std::string field;
  while (true) {
    // Also taken when rest is empty, so "a," ends with an empty field. For "a,b\n": "a" is taken
    // and col moves to 3, then no comma is found, so "b" without its line feed ends the record.
    if (rest.empty() || rest[0] != '"') {
      std::size_t comma = rest.find(',');
      std::string_view text = comma == std::string_view::npos
                                  ? rest.substr(0, rest.size() - lengthNL(rest))
                                  : rest.substr(0, comma);
      // In ab"c starting at column 1, the error names column 3.
      if (std::size_t q = text.find('"'); q != std::string_view::npos) {
        return fail(err, start, lines_, col + static_cast<int>(q), kBareQuote);
      }
      fields->emplace_back(text);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      col += static_cast<int>(comma) + 1;
      continue;
    }
    // A quoted field, which may run over several lines.
    field.clear();
    rest.remove_prefix(1);
    col += 1;
    bool fieldDone = false;
    bool recordDone = false;
    while (!fieldDone) {
      std::size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        col += static_cast<int>(q) + 1;
        // After a closing quote: another quote is a literal quote, a comma ends the field, only
        // the line end ends the record, and anything else fails at the quote's column.
        if (!rest.empty() && rest[0] == '"') {
          field += '"';
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          col += 1;
          fieldDone = true;
        } else if (rest.size() == lengthNL(rest)) {
          fieldDone = recordDone = true;
        } else {
          return fail(err, start, lines_, col - 1, kQuote);
        }
      } else if (!rest.empty()) {
        field.append(rest);
        col += static_cast<int>(rest.size());
        readLine(&line);
        rest = line;
        if (!line.empty()) {
          ++posLine;
          col = 1;
        }
      } else {
        // The data ended inside the quotes.
        return fail(err, start, posLine, col, kQuote);
      }
    }
    fields->push_back(field);
    if (recordDone) break;
  }
  // The first record fixes the width for all later ones.
  if (width_ == 0) {
    width_ = fields->size();
  } else if (fields->size() != width_) {
    *err = base::Sprintf("record on line %d: wrong number of fields", start);
    return Result::kError;
  }
  return Result::kRecord;
}

std::expected<std::vector<std::vector<std::string>>, std::string> ReadCSVRecords(
    std::string_view data) {
  CSVReader reader(data);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string err;
  while (true) {
    switch (reader.Read(&fields, &err)) {
      case CSVReader::Result::kRecord:
        records.push_back(fields);
        break;
      case CSVReader::Result::kEnd:
        return records;
      case CSVReader::Result::kError:
        return std::unexpected(err);
    }
  }
}

std::string CSVField(std::string_view value) {
  const bool quote = !value.empty() &&
                     (value == "\\." || value.find_first_of(",\"\r\n") != std::string_view::npos ||
                      base::SpaceLengthAt(value, 0) > 0);
  if (!quote) return std::string(value);
  std::string out = "\"";
  // Quotes are doubled inside the added quotes: say "hi" becomes "say ""hi""". An empty value is
  // written bare.
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string CSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CSVField(fields[i]);
  }
  // No fields, or one empty field, give only the line feed, which Read skips as blank.
  return out + '\n';
}

}  // namespace korvo::formats
