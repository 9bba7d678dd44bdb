#include <stdlib.h>

#include <binder/IServiceManager.h>

#include "../kernel/KernelBackend.h"
#include "../rpc/SocketBackend.h"
#include "Backend.h"

namespace android {

namespace backend {

Backend& current() {
    // Chosen once; immortal, since binder threads may run while the process exits.
    static Backend* const sBackend = [] {
        const char* device = getenv("BINDER_DEVICE");
        if (device != nullptr && device[0] != '\0') return kernel::makeBackend(device).release();
        return rpc::makeBackend().release();
    }();
    return *sBackend;
}

}  // namespace backend

sp<IServiceManager> defaultServiceManager() {
    return backend::current().serviceManager();
}

}  // namespace android
