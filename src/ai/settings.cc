// The process-wide AI settings.
#include "ai/settings.h"

#include <charconv>

#include "base/text.h"
#include "sysutil/paths.h"

namespace korvo::ai {

// Each variable is read once. The two API keys are kept exactly as given, and every other value is
// trimmed. A port variable that is blank or unusable leaves the struct's default port in place.
AISettingsValues SettingsFromEnvironment() {
  auto trimmed = [](const char* name) {
    return std::string(base::TrimSpace(sysutil::Getenv(name)));
  };
  AISettingsValues v;
  v.local_ai_host = trimmed("KORVO_AI_HOST");
  v.ollama_keep_alive = trimmed("KORVO_OLLAMA_KEEP_ALIVE");
  v.default_model = trimmed("KORVO_AI_MODEL");
  v.default_key = sysutil::Getenv("KORVO_AI_API_KEY");
  v.default_base_url = trimmed("KORVO_AI_BASE_URL");
  v.gemini_key = sysutil::Getenv("GEMINI_API_KEY");
  v.openrouter_key = trimmed("OPENROUTER_API_KEY");
  v.mirel_key = trimmed("KORVO_MIREL_KEY");
  // Servers started on other ports than their usual ones (a second Ollama, a test's stand-in).
  auto port = [&](const char* name, int fallback) {
    const std::string text = trimmed(name);
    int p = 0;
    // The port is taken only when the whole trimmed text is a decimal number from 1 to 65535. "",
    // "8080x", "0", "-5" and "70000" all fall back. For example, "11435" parses fully and gives
    // 11435.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
    return ec == std::errc() && end == text.data() + text.size() && p > 0 && p < 65536 ? p
                                                                                       : fallback;
  };
  v.mirel_port = port("KORVO_MIREL_PORT", v.mirel_port);
  v.ollama_port = port("KORVO_OLLAMA_PORT", v.ollama_port);
  v.lmstudio_port = port("KORVO_LMSTUDIO_PORT", v.lmstudio_port);
  return v;
}

// Trimmed the same way as KORVO_AI_HOST, so a saved value and an environment value compare alike.
void AISettings::SetLocalAIHost(std::string_view host) {
  std::lock_guard lock(mu_);
  v_.local_ai_host = std::string(base::TrimSpace(host));
}

void AISettings::SetMirelKey(std::string_view key) {
  std::lock_guard lock(mu_);
  v_.mirel_key = std::string(base::TrimSpace(key));
}

// As a function-local static, it is built once and thread-safely on the first call. Only that
// first call reads the environment; later changes go through Set and the setters.
AISettings& Settings() {
  static AISettings settings(SettingsFromEnvironment());
  return settings;
}

namespace {

// The host's scheme ("http://" when none is given) and the host without it and without trailing
// "/"; "localhost" when nothing is left.
std::pair<std::string, std::string> splitHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  std::string scheme = "http://";
  if (base::HasPrefixFoldASCII(h, "http://")) {
    h.remove_prefix(7);
  } else if (base::HasPrefixFoldASCII(h, "https://")) {
    scheme = "https://";
    h.remove_prefix(8);
  }
  while (h.ends_with('/')) h.remove_suffix(1);
  return {scheme, h.empty() ? "localhost" : std::string(h)};
}

}  // namespace

std::string NormalizedLocalAIHost(std::string_view host) {
  auto [scheme, bare] = splitHost(host);
  return scheme + bare;
}

std::string BareLocalAIHost(std::string_view host) { return splitHost(host).second; }

std::string LocalServerRoot(int port) {
  return NormalizedLocalAIHost(Settings().Get().local_ai_host) + ":" + std::to_string(port);
}

}  // namespace korvo::ai
