// The PDF helper program's work, apart from korvo: only the korvo-pdf executable links it.
#pragma once

#include <string>
#include <vector>

namespace korvo::docread {

// The helper's entry, given its arguments (the one path): writes the page texts of the PDF as
// one JSON object to standard output and returns the exit code. Never throws.
//   {"pages": N, "texts": [text or null per page], "errors": [[page, message], ...]}
//   {"error": message} when the file cannot be opened or the arguments are wrong.
int RunPDFHelper(const std::vector<std::string>& args);

}  // namespace korvo::docread
