#pragma once

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include <memory>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace volume::test {

// Starts the rpc_service helper with `args` (the name to publish first, then its options) in the
// current registry directory, waits for its "READY <pid>" line and looks the name up. `process`
// receives the process; `readyLine`, when given, the READY line. Returns the proxy of the
// published object, or null when the service did not get ready or could not be found.
android::sp<android::IBinder> startRpcService(const std::vector<std::string>& args,
                                              std::unique_ptr<TestProcess>* process,
                                              std::string* readyLine = nullptr);

}  // namespace volume::test
