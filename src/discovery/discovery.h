// What AI is at hand on this PC: local AI servers answering on their usual ports, desktop AI
// clients installed, online AI keys present.
#pragma once

#include <string>
#include <vector>

#include "netguard/client.h"

namespace korvo::discovery {

struct LocalServer {
  std::string name;
  int port = 0;
  std::string url;
  bool active = false;
  std::string details;  // always empty
};

struct DesktopClient {
  std::string name;
  bool installed = false;
  std::string config_path;  // left out of the report when empty
  bool mcp_linked = false;
};

struct SystemReport {
  std::string timestamp;  // local time, RFC 3339
  std::vector<LocalServer> local_servers;
  std::vector<DesktopClient> desktop_clients;
  std::vector<std::string> cloud_providers;  // null in the report when none
};

// Probes the usual local AI ports (at most about 0.9 s each) and looks for the desktop clients
// and the online AI keys.
SystemReport DiscoverAISystem();

// The report as JSON, keys in their fixed order.
std::string WriteSystemReport(const SystemReport& report);

// Whether a TCP connection to 127.0.0.1 on port succeeds within 300 ms, through the network guard.
bool isPortOpen(int port);

// Whether a GET of address gets any answer through client.
bool isHTTPAlive(const netguard::HTTPClient& client, const std::string& address);

}  // namespace korvo::discovery
