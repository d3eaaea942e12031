// The file step's structured reads: read_csv (standard quoting, strict) and read_json.
#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "formats/csv.h"
#include "handlers/file_op/file_op.h"
#include "handlers/file_op/internal.h"
#include "handlers/payload.h"

namespace korvo::handlers::fileop {
namespace {

// Why CSV data has no header: there is no record at all.
constexpr std::string_view kNoText = "the text is empty";

}  // namespace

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
  const std::optional<std::string> path = payload::String(step.payload, "path");
  if (!path || path->empty()) return {.Success = true, .Data = std::move(*data)};
  // Only the value at the path is built, so a large file costs little more than its text.
  auto found = base::ParseJSONAt(*data, base::Split(*path, "."));
  data->clear();
  data->shrink_to_fit();
  if (!found) return FailedStep("file_op/read_json: parse: " + found.error());
  using Outcome = base::JSONPathResult::Outcome;
  switch (found->outcome) {
    case Outcome::kNotObject:
      return FailedStep(
          base::Sprintf("file_op/read_json: path %q: not an object at %q", *path, found->key));
    case Outcome::kMissing:
      return FailedStep(
          base::Sprintf("file_op/read_json: path %q: key %q not found", *path, found->key));
    case Outcome::kFound:
      break;
  }
  if (found->value.is_string()) {
    return {.Success = true, .Data = std::move(found->value.get_ref<std::string&>())};
  }
  return {.Success = true, .Data = base::WriteJSON(found->value)};
}

}  // namespace korvo::handlers::fileop

namespace korvo::handlers {

namespace {

// About how long the rows as JSON will be: the text itself, and per line the names, quotes,
// colons and commas. Room made up front spares the copies of a growing text, which for a large
// file cost more memory than the answer itself.
std::size_t rowsJSONSize(std::string_view data, const std::map<std::string, std::size_t>& columns) {
  // {} around a row, and "name":"", for each column.
  std::size_t perRow = 2;
  for (const auto& entry : columns) perRow += entry.first.size() + 6;
  const auto lines = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  return data.size() + lines * perRow + 16;
}

}  // namespace

std::expected<CSVRows, std::string> CSVRowsJSON(std::string_view data) {
  formats::CSVReader reader(data);
  std::vector<std::string> header;
  std::string err;
  switch (reader.Read(&header, &err)) {
    case formats::CSVReader::Result::kRecord:
      break;
    case formats::CSVReader::Result::kEnd:
      return std::unexpected(std::string(fileop::kNoText));
    case formats::CSVReader::Result::kError:
      return std::unexpected(err);
  }
  // Each row is an object with its keys in byte order; a repeated header name keeps its later
  // column. Written as it is read, without building the objects.
  std::map<std::string, std::size_t> columns;
  for (std::size_t i = 0; i < header.size(); ++i) columns[header[i]] = i;
  // Reading stops quietly at the first record that cannot be read; the rows before it answer.
  base::JSONWriter out;
  out.Reserve(rowsJSONSize(data, columns));
  out.BeginArray();
  std::size_t count = 0;
  std::vector<std::string> fields;
  while (reader.Read(&fields, &err) == formats::CSVReader::Result::kRecord) {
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
