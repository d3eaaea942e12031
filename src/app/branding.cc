// The alternating product name.
#include "app/branding.h"

#include <atomic>
#include <cstdint>

namespace korvo::app {
namespace {
std::atomic<std::uint32_t> name_uses{0};
}  // namespace

std::string ProductName() {
  return name_uses.fetch_add(1) % 2 == 0 ? "Korvo Tamsil" : "Quen Engine";
}

}  // namespace korvo::app
