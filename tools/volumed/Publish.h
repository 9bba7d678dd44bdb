#pragma once

#include <string>

#include <utils/Errors.h>

namespace volumed {

// Why `name` cannot be a service name in the registry (the registry keeps names as file
// names), as a sentence ("the service name may not contain '/'"), or "" when it can.
std::string serviceNameProblem(const std::string& name);

// The cause of a failed addService of `name` with `status`, and the next step, as one sentence
// without a program prefix. Looks at the registry directory itself (who holds the name, the
// directory's owner and mode), so it explains what the status alone does not.
std::string explainPublishFailure(const std::string& name, android::status_t status);

}  // namespace volumed
