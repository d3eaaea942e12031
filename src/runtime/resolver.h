// Placeholder filling: {{name}} lookups, JSON paths into step results, folders and sessions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::runtime {

class pipelineContext;

using TimePoint = std::chrono::system_clock::time_point;

// The next placeholder at or after `from`: "{{", one or more characters other than "}", then
// "}}". begin is the offset of "{{", end the offset just past "}}"; nullopt when there is none.
// Scanning a text placeholder by placeholder stays linear.
struct PlaceholderSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<PlaceholderSpan> nextPlaceholder(std::string_view text, std::size_t from);

// Fills every {{name}} from left to right (a filled-in value is not scanned again), then
// passes the whole text through sanitizeUserPath. Names left unfilled stay as "{{name}}" and are
// noted in pc's unresolved list. `now` is the clock for the date placeholders.
std::string resolve(std::string_view text, pipelineContext& pc,
                    TimePoint now = std::chrono::system_clock::now());

// As resolve, and {{session:KEY}} filled from the sign-in captured under "session:KEY" in pc's
// secrets store (empty when nothing is captured or there is no store; never unresolved).
std::string resolveWithSessions(std::string_view text, pipelineContext& pc,
                                TimePoint now = std::chrono::system_clock::now());

// The value of one placeholder, its name already trimmed. An environment variable that may hold
// a credential is never given: it fills as "" and raises a warning through pc.noteWarning.
std::string lookupVar(std::string_view name, pipelineContext& pc,
                      TimePoint now = std::chrono::system_clock::now());

// One member of a JSON object (with aliases and owner_login-style nesting) or, with a trailing
// [n], one element; text values as they are, others as compact JSON; "" when not found.
std::string jsonField(std::string_view json_text, std::string_view field);

// A plain value: single-member objects unwrapped, null as "", numbers in their shortest exact
// form, texts as they are, other JSON compact. Text that is not JSON comes back unchanged.
std::string extractLeafValue(std::string_view text);

// Whether the text is a JSON object with a member named exactly key.
bool hasJSONKey(std::string_view json_text, std::string_view key);

// The value of an object's only member as compact JSON; nullopt unless the text is a JSON
// object with exactly one member.
std::optional<std::string> onlyJSONValue(std::string_view json_text);

// The user's home folder (the system's answer, else USERPROFILE); "" when unknown.
std::string userHomeDir();

// The results folder steps should write to: the pinned results folder, else the Desktop in the
// home folder (OneDrive's when only that one exists and OneDrive is allowed), else ProofDir.
std::string getActiveDesktopDir();

// Whether any of KORVO_PROJECT_DIR, KORVO_PROOF_DIR, KORVO_DESKTOP_DIR is set to non-blank text.
bool workspacePinned();

// Points folders of a guessed user at this person's: C:\Users\NAME\Desktop and /home/NAME/Desktop
// become the active desktop folder, C:\Users\NAME and /home/NAME the real home. The /home forms
// change only at the start of the text or after white space, a quote, "=", "(" or ",", and only
// when the real home is under /home. Unchanged when the home folder is unknown.
std::string sanitizeUserPath(std::string_view text);

// Moves OneDrive folders of any user out of OneDrive: its Documents (and Documents\AI,
// Documents\AI\Workspace) become C:\Dev, its Desktop and the OneDrive folder itself
// (also OneDrive-ANYTHING) become desktop_dir. Case-insensitive, any drive.
std::string rewriteOneDrive(std::string_view text, std::string_view desktop_dir);

// A 64-bit floating-point number: an optional sign, digits with an optional fraction and exponent,
// or inf, infinity and nan in any letter case; nothing else around it. A magnitude beyond the
// 64-bit range is no number (one too small to hold reads as zero).
std::optional<double> ParseFloat(std::string_view text);

}  // namespace korvo::runtime
