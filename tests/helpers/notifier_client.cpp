// A client process for the notifier tests. It binds a handler to a BnVolumeManagerNotifier,
// hands the stub's binder to the test's "notifier-collector" service (one transaction, code 1,
// carrying the binder), and then serves events on its binder threads. The handler prints one
// line per event and answers a fixed result:
//   attach <eight texts joined by '|'>
//   detach <eight texts joined by '|'>
//   onEvent <code> <value>
//   handler destroyed            (when the handler goes)
// Other lines: "handed over" once the service holds the binder; "client releases stub" and
// "client released stub" just before and just after this process drops its own reference to
// the stub.
//
// Usage: notifier_client RESULT MODE
//   MODE keep     keep the stub until killed
//        release  drop the stub right after handing it over
//        signal   drop the stub when SIGUSR1 arrives
#include <volume/IVolumeManagerNotifier.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

using android::sp;
using volume::VolumeItf;

std::string joined(const sp<VolumeItf>& volume) {
    std::string line = volume->getName().c_str();
    for (android::String8* text :
         {&volume->getUuid(), &volume->getLabel(), &volume->getFormat(), &volume->getAccessPath(),
          &volume->getDevicePath(), &volume->getMountPath(), &volume->getMbrPath()}) {
        line += "|";
        line += text->c_str();
    }
    return line;
}

class PrintingHandler : public virtual volume::VolumeManagerNotifierItf {
public:
    explicit PrintingHandler(int result) : mResult(result) {}
    ~PrintingHandler() override { printf("handler destroyed\n"); }

    int attach(const sp<VolumeItf>& volume) override {
        printf("attach %s\n", joined(volume).c_str());
        return mResult;
    }
    int detach(const sp<VolumeItf>& volume) override {
        printf("detach %s\n", joined(volume).c_str());
        return mResult;
    }
    int onEvent(unsigned int code, int value) override {
        printf("onEvent %u %d\n", code, value);
        return mResult;
    }

private:
    const int mResult;
};

// Sends `stub` to the collector; the parcels (and their references to it) go on return.
bool handOver(const sp<android::IBinder>& stub) {
    sp<android::IBinder> collector =
            android::defaultServiceManager()->getService(android::String16("notifier-collector"));
    if (collector == nullptr) {
        fprintf(stderr, "no notifier-collector\n");
        return false;
    }
    android::Parcel data, reply;
    data.writeStrongBinder(stub);
    if (collector->transact(android::IBinder::FIRST_CALL_TRANSACTION, data, &reply, 0) !=
        android::NO_ERROR) {
        fprintf(stderr, "hand-over failed\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: %s RESULT keep|release|signal\n", argv[0]);
        return 2;
    }
    const int result = atoi(argv[1]);
    const std::string mode = argv[2];

    // Blocked before any thread starts, so that only sigwait below takes it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    android::ProcessState::self()->startThreadPool();

    sp<volume::BnVolumeManagerNotifier> stub =
            sp<volume::BnVolumeManagerNotifier>::make(sp<PrintingHandler>::make(result));
    if (!handOver(stub)) return 3;
    printf("handed over\n");

    if (mode == "signal") {
        int signal = 0;
        sigwait(&usr1, &signal);
    }
    if (mode != "keep") {
        printf("client releases stub\n");
        stub.clear();
        printf("client released stub\n");
    }
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
