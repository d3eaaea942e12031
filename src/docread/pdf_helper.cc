// The PDF helper process: page texts from the PDF library, written as one JSON object. It runs
// apart from the program that asked, so a crash or a hang in the library ends only this process.
#include "docread/pdf_helper.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <string>
#include <vector>

#include "base/json.h"
#include "docread/readers.h"
#include "sysutil/files.h"

namespace korvo::docread {
namespace {

// The library's own diagnostics would go to standard error for every damaged object.
void quiet(const std::string& /*message*/, void* /*closure*/) {}

int answer(const nlohmann::json& value) {
  const std::string text = base::WriteJSON(value);
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return ok && std::fflush(stdout) == 0 ? 0 : 1;
}

int readPages(const std::string& path) {
  poppler::set_debug_error_function(quiet, nullptr);
  auto bytes = sysutil::ReadWhole(path, kMaxFileBytes);
  if (!bytes) return answer({{"error", ReadFailure(path, bytes.error())}});
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!doc) return answer({{"error", "the PDF reader could not open the file"}});
  if (doc->is_locked()) return answer({{"error", "the PDF is password-protected"}});
  const int pages = doc->pages();
  nlohmann::json texts = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      texts.push_back(nullptr);
      continue;
    }
    try {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      // The library ends every page with a line end and a form feed; the page separator
      // stands in for them.
      std::string text(utf8.begin(), utf8.end());
      while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == '\r' ||
                               text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
      }
      texts.push_back(std::move(text));
    } catch (const std::exception& e) {
      texts.push_back(nullptr);
      errors.push_back({i + 1, e.what()});
    }
  }
  return answer({{"pages", pages}, {"texts", texts}, {"errors", errors}});
}

}  // namespace

int RunPDFHelper(const std::vector<std::string>& args) {
  try {
    if (args.size() != 1) return answer({{"error", "usage: korvo-pdf PATH"}}) == 0 ? 2 : 1;
    return readPages(args[0]);
  } catch (...) {
    return 3;
  }
}

}  // namespace korvo::docread
