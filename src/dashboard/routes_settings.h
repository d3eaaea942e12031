// The routes that look after the person's settings and files: preferences, the allow lists,
// memories, the path check, and backups with their restore.
#pragma once

#include <string>
#include <vector>

#include "dashboard/http_server.h"

namespace korvo::dashboard {

struct Prefs {
  std::vector<std::string> pinned;
  std::vector<std::string> hidden;
  std::string local_ai_host;
};

// korvo_prefs.json in the app settings folder; "" when there is none.
std::string prefsPath();
// A missing, unreadable or undecodable file gives empty lists and no host.
Prefs loadPrefs();

// Hands a saved, non-blank local AI host to the AI settings, as the routes' registration does.
void ApplySavedAIHost();

// "/korvo/prefs", "/korvo/programs", "/korvo/folders", "/korvo/memory" (each with its own
// process-wide lock where it reads and writes a file), "/korvo/pathinfo".
Response prefsRoute(const Request& req);
Response programsRoute(const Request& req);
Response foldersRoute(const Request& req);
Response memoryRoute(const Request& req);
Response pathinfoRoute(const Request& req);

}  // namespace korvo::dashboard
