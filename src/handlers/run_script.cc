// The run_script step.
#include "handlers/run_script.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "handlers/payload.h"
#include "pathguard/allowed_programs.h"
#include "pathguard/pathguard.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"

namespace korvo::handlers {
namespace {

// 16 MiB (16 shifted left by 20 bits), the output cap handed to RunProgram; the too-much-output
// message in Execute quotes this figure, so the two must change together.
constexpr std::size_t kOutputLimit = std::size_t{16} << 20;

// The path with every link followed; the path itself when that fails.
std::string realPath(const std::string& path) {
  // canonical needs the path to exist; on a missing file ec is set and the text comes back
  // unresolved, so the caller's comparison falls back to the paths as found.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(sysutil::ToPath(path), ec);
  return ec ? path : sysutil::FromPath(real);
}

// The last component only, e.g. /usr/bin/busybox gives busybox; compared so a second name of a
// multi-call program is not taken for the first.
std::string fileName(const std::string& path) {
  return sysutil::FromPath(sysutil::ToPath(path).filename());
}

// One allowed entry against the program as written and as found.
bool entryAllows(const std::string& entry, std::string_view program, const std::string& resolved) {
  // Checks run from cheapest to dearest: the program as written, then its PATH result, then the
  // entry's own PATH result. An empty resolved means the program was not found, so only a match on
  // the written form can allow it.
  if (pathguard::samePath(entry, program)) return true;
  if (resolved.empty()) return false;
  if (pathguard::samePath(entry, resolved)) return true;
  auto entry_resolved = pathguard::resolveProgram(entry);
  if (!entry_resolved) return false;
  if (pathguard::samePath(*entry_resolved, resolved)) return true;
  // The same file reached through a linked folder (/bin and /usr/bin). The names must match too:
  // a multi-call program picks what it does by the name it was started under.
  return fileName(*entry_resolved) == fileName(resolved) &&
         pathguard::samePath(realPath(*entry_resolved), realPath(resolved));
}

// The words match anywhere in the name after ASCII letters are folded to upper case, so MY_api_key
// and TOKENIZER_HOME are both dropped, harmless ones included.
bool holdsSecretWord(std::string_view name) {
  const std::string upper = [&] {
    std::string s(name);
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }();
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSPHRASE", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Each string argument has its placeholders filled from the pipeline context; an absent or
// non-array args gives an empty list, and the program starts with no arguments.
std::vector<std::string> arguments(const nlohmann::json& payload, PipelineContext& pc) {
  std::vector<std::string> args;
  // Only texts are arguments; a number or a flag in the list is left out, not converted.
  const nlohmann::json* list = payload::Find(payload, "args");
  if (list == nullptr || !list->is_array()) return args;
  for (const nlohmann::json& a : *list) {
    if (a.is_string()) args.push_back(pc.Resolve(a.get_ref<const std::string&>()));
  }
  return args;
}

// Standard output then standard error, each trimmed, joined by one line end only when both have
// text; when neither has text the answer is empty.
std::string answerText(const sysutil::SpawnResult& r) {
  std::string text(base::TrimSpace(r.out));
  const std::string_view err = base::TrimSpace(r.err);
  if (!err.empty()) {
    if (!text.empty()) text += "\n";
    text.append(err);
  }
  return text;
}

}  // namespace

// Entries of the given whitelist are tried before those of the allowed programs file, which is
// asked for again on each call; the first entry that allows the program wins. A program found
// along PATH is started by its resolved path, any other by its name as written.
std::optional<std::string> isWhitelisted(std::string_view program,
                                         const std::vector<std::string>& whitelist) {
  auto found = pathguard::resolveProgram(program);
  const std::string resolved = found ? *found : "";
  std::vector<std::string> candidates = whitelist;
  for (std::string& p : pathguard::LoadAllowedPrograms()) candidates.push_back(std::move(p));
  for (const std::string& entry : candidates) {
    if (!entryAllows(entry, program, resolved)) continue;
    return resolved.empty() ? std::string(program) : resolved;
  }
  return std::nullopt;
}

// Built afresh for each run from the current environment, so every variable whose name holds none
// of the secret words reaches the program.
std::vector<std::pair<std::string, std::string>> scriptEnvironment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [name, value] : sysutil::CurrentEnvironment()) {
    if (holdsSecretWord(name)) continue;  // KORVO_SECRETS_PASSPHRASE included
    env.emplace_back(std::move(name), std::move(value));
  }
  return env;
}

// Checks come in this order: safe mode, an empty target, the allow list, then the start. A program
// that was cut off, cancelled or failed still hands back what it wrote as Data alongside the
// error.
Output RunScriptHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  if (SafeMode) {
    return {
        .Success = false,
        .Error =
            "run_script: disabled — KORVO_SAFE_MODE is on. Set KORVO_SAFE_MODE=false and add the script to KORVO_SCRIPT_WHITELIST to enable."};
  }
  if (base::TrimSpace(task.target).empty()) {
    return {.Success = false, .Error = "run_script: the program (target) is required"};
  }
  // The cleaned form, not task.target as written, is what the allow list judges and what the error
  // message names.
  const std::string program = sysutil::CleanPath(task.target);
  std::optional<std::string> path = isWhitelisted(program, Whitelist);
  if (!path) {
    return {
        .Success = false,
        .Error = base::Sprintf(
            "run_script: %q is not on your list of programs recipes may run. To allow it, press \"🔧 Programs\" under the chat in Quen Engine and add it, then run the recipe again.",
            program)};
  }
  const std::vector<std::string> args = arguments(task.payload, pc);
  sysutil::SpawnResult r = sysutil::RunProgram(
      ctx, *path, args, {.env = scriptEnvironment(), .output_limit = kOutputLimit});
  // A program that never started gives no Data; the message names the resolved path, not the
  // target as written.
  if (!r.started) {
    return {.Success = false,
            .Error = base::Sprintf("run_script: could not start %q: %v", *path, r.start_error)};
  }
  std::string text = answerText(r);
  // Overflow is checked before cancellation, so a run stopped for both reasons reports the
  // overflow.
  if (r.too_much_output) {
    return {
        .Success = false,
        .Data = std::move(text),
        .Error =
            "run_script: the program wrote more than 16 MiB of output, so it was stopped; the answer holds only the first 16 MiB"};
  }
  if (r.cancelled) {
    return {.Success = false,
            .Data = std::move(text),
            .Error = base::Sprintf("run_script: the program was stopped because the run ended (%v)",
                                   ctx.Reason())};
  }
  // Any other unsuccessful end; r.status carries its description after the step's prefix.
  if (!r.ok) {
    return {.Success = false, .Data = std::move(text), .Error = "run_script: " + r.status};
  }
  return {.Success = true, .Data = std::move(text)};
}

}  // namespace korvo::handlers
