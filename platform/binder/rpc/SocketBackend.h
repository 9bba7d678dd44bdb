#pragma once

#include <memory>

#include <binder/IServiceManager.h>

#include "../backend/Backend.h"

namespace android::rpc {

// The backend over Unix sockets: the runtime's thread pool and the registry directory.
std::unique_ptr<backend::Backend> makeBackend();

// The registry of published sockets (see the platform README); immortal.
sp<IServiceManager> socketServiceManager();

}  // namespace android::rpc
