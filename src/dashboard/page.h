// The dashboard page, served only from the copy built into the program.
#pragma once

#include "dashboard/http_server.h"

namespace korvo::dashboard {

// The page at "/", with the headers that keep browsers from caching it.
Response DashboardPage();

}  // namespace korvo::dashboard
