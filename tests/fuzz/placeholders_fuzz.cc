// Filling {{placeholders}}: any text, with stored values of every shape, fills without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runtime::pipelineContext pc(nullptr);
  pc.set("name", "Ada");
  pc.set("doc", R"({"a":{"b":[1,2,{"c":"deep"}]},"n":3.5,"t":true,"z":null})");
  pc.set("list", R"([{"k":"v"},"x",[1,[2]]])");
  pc.setPrevOutput(std::string(text.substr(0, size / 2)));
  // The text both as a template and as a stored value that a template reads.
  pc.set("self", std::string(text));
  (void)pc.Resolve(text);
  (void)pc.ResolveHeader(text);
  (void)pc.Resolve("{{self}} {{self.a}} {{doc.a.b.2.c}}");
  (void)pc.takeUnresolved();
  (void)pc.takeWarnings();
  return 0;
}
