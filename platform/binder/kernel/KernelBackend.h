#pragma once

#include <memory>
#include <string>

#include "../backend/Backend.h"

namespace android::kernel {

// The backend over the binder driver at `device`. When the device cannot be used, the backend
// still exists (logged at the first use): its registry finds nothing and refuses to publish.
std::unique_ptr<backend::Backend> makeBackend(const std::string& device);

}  // namespace android::kernel
