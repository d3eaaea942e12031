/*
 * Turns a refused path into a failed step result; an allow_folder hint appears only for an outside
 * path.
 */
#include "handlers/path_failure.h"

#include <nlohmann/json.hpp>

namespace korvo::handlers {

Output pathFailure(const pathguard::PathError& err) {
  Output out{.Success = false, .Data = "", .Error = err.message};
  if (err.outside) out.Meta = nlohmann::json{{"allow_folder", err.outside->Folder}};
  return out;
}

}  // namespace korvo::handlers
