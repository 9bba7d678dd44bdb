/*
 * Launches the helper process, waits for its ready line and only then looks up the published name,
 * so the lookup cannot run ahead of the publishing.
 */
#include "RpcService.h"

#include <binder/IServiceManager.h>
#include <utils/String16.h>

namespace volume::test {

android::sp<android::IBinder> startRpcService(const std::vector<std::string>& args,
                                              std::unique_ptr<TestProcess>* process,
                                              std::string* readyLine) {
    *process = std::make_unique<TestProcess>("rpc_service", args);
    // Empty on timeout or early exit; *process is set even then.
    const std::string ready = (*process)->waitForLine("READY");
    if (readyLine != nullptr) *readyLine = ready;
    if (ready.empty()) return nullptr;
    return android::defaultServiceManager()->getService(android::String16(args[0].c_str()));
}

}  // namespace volume::test
