// The file step's structured reads: read_csv (standard quoting, strict) and read_json.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "handlers/file_op/file_op.h"
#include "handlers/file_op/internal.h"

namespace korvo::handlers::fileop {
namespace {

std::size_t lengthNL(std::string_view line) { return line.ends_with('\n') ? 1 : 0; }

// Why CSV data has no header: there is no record at all.
constexpr std::string_view kNoText = "the text is empty";

// Comma-separated records with standard quoting, as strict as the common CSV readers: no
// comment lines, leading space kept, quotes must be well formed, every record as wide as the
// first. Blank lines are skipped and a line end of CR LF counts as LF.
class csvReader {
 public:
  explicit csvReader(std::string_view data) : data_(data) {}

  enum class Result { kRecord, kEnd, kError };
  Result read(std::vector<std::string>* fields, std::string* err);

 private:
  // The next line with its line feed (CR LF made LF); false at the end of the data.
  bool readLine(std::string* line);
  Result fail(std::string* err, int start, int line, int col, std::string_view what);

  std::string_view data_;
  std::size_t pos_ = 0;
  int lines_ = 0;
  std::size_t width_ = 0;
};

bool csvReader::readLine(std::string* line) {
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

csvReader::Result csvReader::fail(std::string* err, int start, int line, int col,
                                  std::string_view what) {
  *err = start != line ? base::Sprintf("record on line %d; parse error on line %d, column %d: %s",
                                       start, line, col, what)
                       : base::Sprintf("parse error on line %d, column %d: %s", line, col, what);
  return Result::kError;
}

csvReader::Result csvReader::read(std::vector<std::string>* fields, std::string* err) {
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
    if (rest.empty() || rest[0] != '"') {
      std::size_t comma = rest.find(',');
      std::string_view text = comma == std::string_view::npos
                                  ? rest.substr(0, rest.size() - lengthNL(rest))
                                  : rest.substr(0, comma);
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
  if (width_ == 0) {
    width_ = fields->size();
  } else if (fields->size() != width_) {
    *err = base::Sprintf("record on line %d: wrong number of fields", start);
    return Result::kError;
  }
  return Result::kRecord;
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, std::string> ReadCSVRecords(
    std::string_view data) {
  csvReader reader(data);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string err;
  while (true) {
    switch (reader.read(&fields, &err)) {
      case csvReader::Result::kRecord:
        records.push_back(fields);
        break;
      case csvReader::Result::kEnd:
        return records;
      case csvReader::Result::kError:
        return std::unexpected(err);
    }
  }
}

Output ReadCSV(const Step& step) {
  auto data = formats::ReadWholeFile(step.resolved);
  if (!data) return FailedStep("file_op/read_csv: " + data.error().message);
  auto rows = CSVRowsJSON(*data);
  if (!rows) {
    return FailedStep("file_op/read_csv: read header: " +
                      (rows.error() == kNoText ? std::string("the file is empty") : rows.error()));
  }
  return {.Success = true,
          .Data = std::move(rows->json),
          .Meta = nlohmann::json{{"row_count", rows->count}}};
}

Output ReadJSON(const Step& step) {
  auto data = formats::ReadWholeFile(step.resolved);
  if (!data) return FailedStep("file_op/read_json: " + data.error().message);
  const std::string* path = StringMember(step.payload, "path");
  if (!path || path->empty()) return {.Success = true, .Data = std::move(*data)};
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return FailedStep("file_op/read_json: parse: " + parsed.error());
  const nlohmann::json* at = &*parsed;
  for (const std::string& key : base::Split(*path, ".")) {
    if (!at->is_object()) {
      return FailedStep(
          base::Sprintf("file_op/read_json: path %q: not an object at %q", *path, key));
    }
    auto it = at->find(key);
    if (it == at->end()) {
      return FailedStep(base::Sprintf("file_op/read_json: path %q: key %q not found", *path, key));
    }
    at = &*it;
  }
  if (at->is_string()) return {.Success = true, .Data = at->get<std::string>()};
  return {.Success = true, .Data = base::WriteJSON(*at)};
}

}  // namespace korvo::handlers::fileop

namespace korvo::handlers {

std::expected<CSVRows, std::string> CSVRowsJSON(std::string_view data) {
  fileop::csvReader reader(data);
  std::vector<std::string> header;
  std::string err;
  switch (reader.read(&header, &err)) {
    case fileop::csvReader::Result::kRecord:
      break;
    case fileop::csvReader::Result::kEnd:
      return std::unexpected(std::string(fileop::kNoText));
    case fileop::csvReader::Result::kError:
      return std::unexpected(err);
  }
  // Each row is an object with its keys in byte order; a repeated header name keeps its later
  // column. Written as it is read, without building the objects.
  std::map<std::string, std::size_t> columns;
  for (std::size_t i = 0; i < header.size(); ++i) columns[header[i]] = i;
  // Reading stops quietly at the first record that cannot be read; the rows before it answer.
  base::JSONWriter out;
  out.BeginArray();
  std::size_t count = 0;
  std::vector<std::string> fields;
  while (reader.read(&fields, &err) == fileop::csvReader::Result::kRecord) {
    out.BeginObject();
    for (const auto& [name, column] : columns) {
      out.Key(name);
      out.String(fields[column]);
    }
    out.EndObject();
    ++count;
  }
  out.EndArray();
  return CSVRows{.json = out.Take(), .count = count};
}

}  // namespace korvo::handlers
