// The page built into the program. Until the dashboard page is built it says so and links to the
// health check; it holds no script and no inline style, so the strict Content-Security-Policy
// applies to it unchanged.
#include "dashboard/page.h"

namespace korvo::dashboard {
namespace {

constexpr const char* kComingPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quen Engine</title>
</head>
<body>
<h1>Quen Engine</h1>
<p>The dashboard page is coming in a later build. The server is running.</p>
<p><a href="/health">Health check</a></p>
</body>
</html>
)";

}  // namespace

Response DashboardPage() {
  Response res;
  res.status = 200;
  res.content_type = "text/html; charset=utf-8";
  res.body = kComingPage;
  res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  res.SetHeader("Pragma", "no-cache");
  res.SetHeader("Expires", "0");
  return res;
}

}  // namespace korvo::dashboard
