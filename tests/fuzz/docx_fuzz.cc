// The Word reader on any bytes named .docx: text or a sentence, never a fault.
#include <cstddef>
#include <cstdint>

#include "docread/docread.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  auto result = docread::Read(fuzz::WriteScratch(data, size, ".docx"), 0);
  if (!result) fuzz::Require(!result.error().empty(), "a refusal has a sentence");
  return 0;
}
