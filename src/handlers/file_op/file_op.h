// The file step: reads, writes, lists, copies, moves, deletes and tests files for a recipe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "handlers/handler.h"

namespace korvo::handlers {

// The "file_op" action type. Every path passes CheckPath before it is touched, and the checked,
// link-resolved path is the one used. Failures are Outputs with Success false and a sentence
// that begins with "file_op/<operation>: " (path refusals begin with "file_op: "). Stateless:
// any number of steps may call it at once; two steps writing one file are not coordinated.
class FileOpHandler final : public Handler {
 public:
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;
};

// CSV text read as read_csv reads a file: the first record is the header, each later record an
// object from header names to fields (keys in byte order; a repeated name keeps its later
// column), reading stopping quietly at the end or at the first record that cannot be read.
struct CSVRows {
  std::string json;  // the rows as a compact JSON array
  std::size_t count = 0;
};
// Error: why the header could not be read ("the text is empty" when there is none).
[[nodiscard]] std::expected<CSVRows, std::string> CSVRowsJSON(std::string_view data);

}  // namespace korvo::handlers
