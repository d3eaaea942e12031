// The for_each step: runs a list of steps once for every matching file of a folder, each time as
// a small recipe of its own, and sums up how the files went.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/handler.h"

namespace korvo::pathguard {
struct PathError;
}

namespace korvo::handlers {


class ForEachHandler final : public Handler {
 public:
  explicit ForEachHandler(RecipeExecutor exec) : Exec(std::move(exec)) {}

  // Runs the files one after another on the calling thread and reports each finished file
  // through pc.ReportItem. Stops after the current file when ctx is cancelled.
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

  const RecipeExecutor Exec;
};

// The most files one loop step takes.
inline constexpr std::size_t kMaxLoopFiles = 500;

// A file-name filter: comma-separated extensions ("pdf", ".txt") or patterns ("inv_*.pdf",
// "report-?.csv", "[ab]*"), all compared in lower case; blank accepts every file. Built once per
// step; a pattern with an unclosed class or a trailing escape is refused.
class FileMatcher {
 public:
  [[nodiscard]] static std::expected<FileMatcher, std::string> New(std::string_view match);
  bool Matches(std::string_view file_name) const;

  // One element of a pattern: * any run of characters, ? one character, [a-z] or [^a-z] one
  // character of a class, anything else (or a character after \) itself.
  struct Token {
    enum Kind { kStar, kAny, kChar, kClass } kind = kChar;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<std::string> extensions_;  // with the leading dot
  std::vector<std::vector<Token>> patterns_;
};

// Why a nested run failed, from its result JSON: the first failed step's id and error (cut to
// 300 bytes), else the run's own error, else "the steps did not complete".
std::string firstFailure(std::string_view result_json);

// Whether the last step of a nested run was skipped.
bool finalStepSkipped(std::string_view result_json);

// A path refusal of a step other than the file step: the message begins with prefix instead.
Output pathRefusal(const pathguard::PathError& err, std::string_view prefix);

}  // namespace korvo::handlers
