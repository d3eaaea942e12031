// The update check: asks the update-information endpoint for the newest version number. It only
// ever reads a version number; it never downloads anything.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvo::dashboard {

// The endpoint's address: KORVO_UPDATE_URL, trimmed; "" (no check) when unset.
std::string updateURL();

// One check of url: an https GET through the program's one HTTP client with a 5-second limit,
// reading at most 64 KiB. A JSON object whose "version", trimmed, has the form v1.2.3 becomes
// the newest known version and the check succeeds. Anything else fails without a message and
// leaves the newest known version as it was; an address that is not https is never asked.
bool checkLatestVersion(const std::string& url);

// The version in an answer body, or "" when the body is not such an object.
std::string versionFromReply(std::string_view body);

// On a task of its own, for the life of the process: a check at once, on failure again after 30
// seconds, 2 minutes and 10 minutes, then every 6 hours. Nothing when url is empty.
void startUpdateCheckLoop(const std::string& url);

// The newest known version ("" until one was learned). Thread-safe.
std::string getLatestVersionCached();

// latest, trimmed, when it is a higher version than current (three numbers each, a leading "v"
// dropped, missing parts 0); otherwise "".
std::string newerVersion(std::string_view latest, std::string_view current);

}  // namespace korvo::dashboard
