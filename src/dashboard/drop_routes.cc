// The dashboard's drop-folder spreadsheet routes.
#include "dashboard/drop_routes.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "authoring/drop_sheet.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "formats/xlsx.h"
#include "recipes/korvos.h"
#include "sysutil/files.h"
#include "sysutil/picker.h"
#include "workspace/workspace.h"

namespace korvo::dashboard {
namespace {

using nlohmann::json;

// The body is cut to this many bytes before it is parsed, so a longer body usually fails to parse
// and pick goes on with kind "".
constexpr std::size_t kPickBodyBytes = 1024;
// Drop-sheet requests are cut to 16 KiB before parsing; a body cut mid-value fails to parse and
// gets 400 "unreadable request".
constexpr std::size_t kDropSheetBodyBytes = std::size_t{16} * 1024;

Response postOnly() { return JSONReply(405, {{"error", "POST only"}}); }

// kind stays "" when the body is unreadable, is not an object, or its "kind" is missing or not a
// string; PickPaths is called either way.
Response pick(const Request& req) {
  if (req.method != "POST") return postOnly();
  std::string kind;
  if (auto body = base::ParseJSON(std::string_view(req.body).substr(0, kPickBodyBytes));
      body && body->is_object()) {
    if (auto it = body->find("kind"); it != body->end() && it->is_string()) kind = *it;
  }
  auto paths = sysutil::PickPaths(Context(), kind);
  if (!paths) return JSONReply(500, {{"error", paths.error()}});
  return JSONReply(200, {{"paths", *paths}});
}

// Copies the part's content, from memory or from the temporary file that holds it, into file.
bool copyPart(const FormFile& part, sysutil::NewFileBeside& file) {
  // An empty stored_at means the server kept the part in memory.
  if (part.stored_at.empty()) return file.Write(part.content).has_value();
  auto opened = sysutil::OpenRegular(part.stored_at);
  if (!opened) return false;
  // Copied in 64 KiB pieces: a read of 0 bytes is the end of the file and the only way to return
  // true, while any read or write failure returns false.
  std::string buf(std::size_t{1} << 16, '\0');
  for (;;) {
    auto n = sysutil::ReadSome(opened->fd, buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) return true;
    if (!file.Write(std::string_view(buf.data(), *n))) return false;
  }
}

// Copies the part into a new file at the first free name for it. The copy is written beside and
// then moved to a name where nothing is, so a file or link put there meanwhile is never written
// through or over, and a copy that fails leaves nothing behind. The path written, or "".
std::string saveDropped(const std::string& dir, const FormFile& part) {
  const std::string wanted = dir + "/" + authoring::safeDroppedName(part.filename);
  auto file = sysutil::NewFileBeside::Create(wanted, 0666, /*exact=*/false);
  // The copy is finished before any name is chosen, so each attempt below only moves the whole
  // file.
  if (!file || !copyPart(part, *file) || !file->Finish()) return "";
  // Each kExists means another file took the name between uniquePath and the move. After 20 such
  // collisions the drop is given up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string path = authoring::uniquePath(wanted);
    std::string err;
    switch (file->CommitNoReplace(std::filesystem::path(path).filename().string(), &err)) {
      case sysutil::MoveResult::kMoved:
        return path;
      case sysutil::MoveResult::kExists:
        continue;  // taken since uniquePath looked: look again
      case sysutil::MoveResult::kFailed:
        return "";
    }
  }
  return "";
}

Response upload(const Request& req) {
  if (req.method != "POST") return postOnly();
  // form_unreadable comes from the server when the form went over kMaxUploadBytes or a part could
  // not be stored. A body that is not multipart also lands here, but an empty multipart form
  // passes on and gets the "no files came through" answer below.
  if (req.form_unreadable ||
      (req.files.empty() && !req.Header("Content-Type").starts_with("multipart/form-data"))) {
    return JSONReply(
        400, {{"error", "those files are too big or could not be read (200 MB at most per drop)"}});
  }
  const std::string dir = authoring::droppedFilesDir();
  if (auto made = sysutil::MakeDirsWithMode(dir, 0755); !made) {
    return JSONReply(500, {{"error", made.error()}});
  }
  std::vector<std::string> saved;
  for (const FormFile& part : req.files) {
    // Only parts of the field "file" count. A part that fails to save is left out silently, so
    // "paths" lists just the saved copies.
    if (part.name != "file") continue;
    if (std::string path = saveDropped(dir, part); !path.empty()) saved.push_back(std::move(path));
  }
  if (saved.empty()) {
    return JSONReply(
        400, {{"error",
               "no files came through. Folders cannot be dropped here; use Browse for a folder"}});
  }
  return JSONReply(200, {{"paths", saved}, {"folder", dir}});
}

Response makeDropSheet(const Request& req, const std::string& recipes_dir) {
  if (req.method != "POST") return postOnly();
  auto body = base::ParseJSON(std::string_view(req.body).substr(0, kDropSheetBodyBytes));
  if (!body || !body->is_object()) return JSONReply(400, {{"error", "unreadable request"}});
  std::string folder, kind, sheet;
  std::vector<std::string> columns;
  bool add_to_existing = false, template_only = false;
  // A null value counts as absent. A value of the wrong type, such as "columns": "a", makes get<>
  // throw, and that answers 400.
  try {
    const json& b = *body;
    if (b.contains("folder") && !b["folder"].is_null()) folder = b["folder"].get<std::string>();
    if (b.contains("kind") && !b["kind"].is_null()) kind = b["kind"].get<std::string>();
    if (b.contains("sheet") && !b["sheet"].is_null()) sheet = b["sheet"].get<std::string>();
    if (b.contains("columns") && !b["columns"].is_null()) {
      columns = b["columns"].get<std::vector<std::string>>();
    }
    if (b.contains("add_to_existing") && !b["add_to_existing"].is_null()) {
      add_to_existing = b["add_to_existing"].get<bool>();
    }
    if (b.contains("template_only") && !b["template_only"].is_null()) {
      template_only = b["template_only"].get<bool>();
    }
  } catch (const json::exception&) {
    return JSONReply(400, {{"error", "unreadable request"}});
  }
  const std::string name = authoring::safeSheetName(sheet);
  const std::string sheet_path = (std::filesystem::path(workspace::ProofDir()) / name).string();
  // Without add_to_existing, an existing sheet answers 409 with its row count, so the page can ask
  // before going on. A sheet that exists but whose rows cannot be counted (a negative result) does
  // not block.
  if (!add_to_existing) {
    std::error_code ec;
    if (std::filesystem::exists(sheet_path, ec)) {
      if (std::int64_t rows = formats::SpreadsheetRows(sheet_path); rows >= 0) {
        return JSONReply(
            409, {{"exists", true},
                  {"rows", rows},
                  {"sheet", sheet_path},
                  {"error",
                   base::Sprintf("a spreadsheet called %s is already on your Desktop with %d rows",
                                 name, rows)}});
      }
    }
  }
  auto made = authoring::dropSheetKorvo(folder, columns, kind, sheet, template_only);
  if (!made) return JSONReply(400, {{"error", made.error()}});
  // The recipe goes through its text form to become a json value for the reply.
  const json recipe = json::parse(base::WriteJSON(made->recipe));
  // A template-only request returns before the folder is claimed or anything is saved below
  // recipes_dir.
  if (template_only) return JSONReply(200, {{"korvo", recipe}, {"sheet", sheet_path}});
  // The drop folder is claimed before the recipe is saved, so a refused claim leaves no recipe
  // written.
  if (auto st = authoring::claimDropFolderName(made->workflow_id, made->folder, recipes_dir); !st) {
    return JSONReply(400, {{"error", st.error()}});
  }
  auto saved =
      recipes::saveKorvo(made->workflow_id, base::WriteJSON(made->recipe), true, recipes_dir);
  if (!saved) return JSONReply(400, {{"error", saved.error()}});
  return JSONReply(200, {{"name", made->workflow_id},
                         {"saved_to", *saved},
                         {"korvo", recipe},
                         {"sheet", sheet_path}});
}

}  // namespace

// recipes_dir is captured by value, so the route keeps its own copy after the caller's string is
// gone.
void AddDropFolderRoutes(std::vector<Route>& routes, const std::string& recipes_dir) {
  std::vector<Route> mine = {
      {"/korvo/pick", kAny, pick},
      {"/korvo/upload", kAny, upload},
      {"/korvo/make/drop_sheet", kAny,
       [recipes_dir](const Request& req) { return makeDropSheet(req, recipes_dir); }},
  };
  SetRoutes(routes, std::move(mine));
}

}  // namespace korvo::dashboard
