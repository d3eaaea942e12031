// The PDF repairs that run in this process (the page reader itself runs in a helper process):
// the cross-reference pointer repair and the salvage of literal strings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docread/readers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  const std::string_view pdf(reinterpret_cast<const char*>(data), size);
  if (auto fixed = docread::RepairStartXref(pdf)) {
    fuzz::Require(fixed->size() > 0 && *fixed != pdf, "a repair changes the pointer");
    (void)docread::Salvage(*fixed, "note");
  }
  auto salvaged = docread::Salvage(pdf, "note");
  if (!salvaged) fuzz::Require(!salvaged.error().empty(), "a refusal has a sentence");
  return 0;
}
