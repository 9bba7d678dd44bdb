#pragma once

#include <utils/RefBase.h>
#include <volume/IVolumeManager.h>

#include <string>

namespace volumectl {

// `volumectl watch`: registers a notifier with the service, prints the current list and then
// every event as it arrives (one line each, flushed), until SIGINT or SIGTERM, or until the
// service dies. Unregisters before returning. Returns the exit status.
int watch(const android::sp<android::IBinder>& service,
          const android::sp<volume::IVolumeManager>& manager, const std::string& serviceName,
          bool json);

}  // namespace volumectl
