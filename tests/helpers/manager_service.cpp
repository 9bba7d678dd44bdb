// A volume manager service process for the multi-process tests.
//
//   manager_service <service-name> [--trace] [--events] [--admin-anyone]
//
// Publishes a BnVolumeManager under the name, prints "ready <pid>" and serves until killed. Its
// implementation answers: startup -5, shutdown INT_MIN, getVolumeCount 3, getVolume(i) a volume
// named "volume<i>" for i < 3 and null beyond (which the stub answers with empty texts),
// getServerVersion "manager_service 2.0"; its dump appends "impl dump <n> args\n".
// getVolume(kOversizedIndex) returns a volume whose name and UUID are 600 KiB each: its parcel
// form cannot fit in one transaction, while the texts after the UUID would.
//
// Options:
//   --trace         print "served <code> flags <flags> status <status>" after each transaction
//   --events        fire events for ever from a thread of its own: onEvent(7, n), and every
//                   tenth an attach and a detach of "volume<n>", one about every millisecond
//   --admin-anyone  answer startup, shutdown and dump for callers of any user
//
// It leaves SIGPIPE as it found it (a service that does not ignore it).

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <volume/IVolumeManager.h>
#include <volume/Volume.h>

using android::sp;
using android::String16;
using android::String8;

namespace {

constexpr unsigned int kOversizedIndex = 1000;

sp<volume::VolumeItf> oversizedVolume() {
    const std::string big(600 * 1024, 'n');
    String8 name(big.c_str()), uuid(std::string(600 * 1024, 'u').c_str()), label("LABEL"),
            format("ext4"), access("/access"), device("/dev/block/vol"), mount("/mnt/vol"),
            mbr("/dev/block/mbr");
    return new volume::Volume(name, uuid, label, format, access, device, mount, mbr);
}

class Impl : public volume::VolumeManagerImplItf {
public:
    int startup() override { return -5; }
    int shutdown() override { return INT_MIN; }
    void setNotifier(const sp<volume::VolumeManagerNotifierItf>& notifier) override {
        mNotifier = notifier;
    }
    int getVolumeCount() override { return 3; }
    sp<volume::VolumeItf> getVolume(unsigned int index) override {
        if (index == kOversizedIndex) return oversizedVolume();
        if (index >= 3) return nullptr;
        String8 name(("volume" + std::to_string(index)).c_str());
        String8 uuid("0000-1111"), label("LABEL"), format("ext4"), access("/access"),
                device("/dev/block/vol"), mount("/mnt/vol"), mbr("/dev/block/mbr");
        return new volume::Volume(name, uuid, label, format, access, device, mount, mbr);
    }
    String8 getServerVersion() override { return String8("manager_service 2.0"); }
    void dump(const android::Vector<String16>& args, String8& out) override {
        out.appendFormat("impl dump %zu args\n", args.size());
    }

    // Runs the event loop of --events; never returns.
    void fireEvents() {
        for (int n = 0;; ++n) {
            mNotifier->onEvent(7, n);
            if (n % 10 == 0) {
                sp<volume::VolumeItf> volume = getVolume(static_cast<unsigned int>(n % 3));
                mNotifier->attach(volume);
                mNotifier->detach(volume);
            }
            struct timespec pace = {0, 1000000};  // pacing only: about one event a millisecond
            nanosleep(&pace, nullptr);
        }
    }

private:
    sp<volume::VolumeManagerNotifierItf> mNotifier;
};

// Prints every transaction it has served, with its status.
class TracedStub : public volume::BnVolumeManager {
public:
    explicit TracedStub(const sp<volume::VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        const android::status_t status = BnVolumeManager::onTransact(code, data, reply, flags);
        printf("served %u flags %u status %d\n", code, flags, status);
        fflush(stdout);
        return status;
    }
};

bool hasOption(int argc, char** argv, const char* option) {
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], option) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <service-name> [--trace] [--events] [--admin-anyone]\n",
                argv[0]);
        return 2;
    }
    if (hasOption(argc, argv, "--admin-anyone")) {
        volume::setAdminCallers(volume::AdminCallers::kAnyone);
    }
    sp<Impl> impl = new Impl();
    sp<volume::BnVolumeManager> stub = hasOption(argc, argv, "--trace")
                                               ? new TracedStub(impl)
                                               : new volume::BnVolumeManager(impl);
    if (android::defaultServiceManager()->addService(String16(argv[1]), stub) != android::OK) {
        fprintf(stderr, "addService failed\n");
        return 1;
    }
    android::ProcessState::self()->startThreadPool();
    printf("ready %d\n", getpid());
    fflush(stdout);
    if (hasOption(argc, argv, "--events")) std::thread([impl] { impl->fireEvents(); }).detach();
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
