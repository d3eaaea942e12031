// The workbook reader on any bytes named .xlsx: rows or a sentence, never a fault or a flood.
#include <cstddef>
#include <cstdint>

#include "formats/xlsx.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  const std::string path = fuzz::WriteScratch(data, size, ".xlsx");
  auto rows = formats::readXLSX(path);
  if (!rows) fuzz::Require(!rows.error().empty(), "a refusal has a sentence");
  (void)formats::foreignWorkbookReason(path);
  return 0;
}
