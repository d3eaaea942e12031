// The text and CSV readers on any bytes: valid UTF-8 within the limit, or a sentence.
#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "docread/docread.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  for (const char* ending : {".txt", ".csv"}) {
    auto result = docread::Read(fuzz::WriteScratch(data, size, ending), 4096);
    if (!result) {
      fuzz::Require(!result.error().empty(), "a refusal has a sentence");
      continue;
    }
    fuzz::Require(base::FirstInvalidUTF8(result->Text) == result->Text.size(), "text is UTF-8");
    fuzz::Require(result->Text.size() <= 4096, "text keeps to the limit");
  }
  return 0;
}
