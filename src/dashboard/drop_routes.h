// The dashboard routes of drop-folder spreadsheets: choosing files or a folder with the system's
// dialog ("/korvo/pick"), receiving files dropped onto the page ("/korvo/upload") and making the
// drop-folder recipe ("/korvo/make/drop_sheet").
#pragma once

#include <string>
#include <vector>

#include "dashboard/routes.h"

namespace korvo::dashboard {

// Adds the three routes, in place of any route of the same path. recipes_dir "" means the
// workspace's recipes folder.
void AddDropFolderRoutes(std::vector<Route>& routes, const std::string& recipes_dir = "");

}  // namespace korvo::dashboard
