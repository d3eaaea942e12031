// The failed step result of a path the path policy refused.
#pragma once

#include "handlers/handler.h"
#include "pathguard/pathguard.h"

namespace korvo::handlers {

// The failed step result of a path error: Meta holds "allow_folder" only for a path outside the
// allowed roots.
Output pathFailure(const pathguard::PathError& err);

}  // namespace korvo::handlers
