// A client process of the volume manager for the multi-process tests.
//
//   manager_client <service-name> <step>...
//
// Looks the service up (a volume manager binder, or a locator whose transaction 1 answers with
// one), starts its binder threads, runs the steps in order, prints "steps done" and then serves
// events until it is killed. Every line it prints is flushed at once.
//
// Steps:
//   ready          print "ready <pid>"
//   gate:<fifo>    wait until the test writes a byte into the FIFO
//   add            addNotifier(own notifier)           prints "add <status>"
//   add-other      addNotifier(a second notifier)      prints "add-other <status>"
//   add-null       addNotifier(null)                   prints "add-null <status>"
//   remove         removeNotifier(own notifier)        prints "remove <status>"
//   remove-other   removeNotifier(a second notifier)   prints "remove-other <status>"
//   remove-null    removeNotifier(null)                prints "remove-null <status>"
//   forward        the five forwarding calls           prints "startup <r>", "shutdown <r>",
//                  "count <r>", "volume <name>|<uuid>|...|<mbr>" (index 2), "version <text>"
//   drop-manager   release the manager proxy
//   reconnect      wait (up to 10 s) until the connection to the service has been dropped, then
//                  look the service up anew             prints "reconnect ok" or
//                  "reconnect failed"
//
// Events: prints "event <code> <value>", "attach <name>" or "detach <name>" and answers with the
// value (0 for attach and detach). While handling event code 100 the handler removes its own
// registration ("reentrant-remove <status>"), for 101 it registers again ("reentrant-add
// <status>"), for 103 it calls startup() ("reentrant-startup <result>"), each before it answers.
// For 102 it does not answer until the connection to the service has been dropped (up to 10 s):
// the client that misses the service's callback deadline.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>

using android::IBinder;
using android::sp;
using android::String16;
using android::String8;

namespace {

constexpr unsigned int kReentrantRemove = 100;
constexpr unsigned int kReentrantAdd = 101;
constexpr unsigned int kStallUntilDropped = 102;
constexpr unsigned int kReentrantStartup = 103;
constexpr auto kDropWait = std::chrono::seconds(10);

std::mutex gPrintLock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(gPrintLock);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

const char* gService;                 // the name looked up
sp<volume::IVolumeManager> gManager;  // null after drop-manager
sp<IBinder> gNotifier;                // this client's registered notifier

// Tells when the connection behind the manager proxy has been dropped: the proxy's death notice.
// Safe to call from any thread; the event handler and the steps may wait at once.
class DropWatch : public IBinder::DeathRecipient {
public:
    // Watches `manager` (once; later calls watch nothing new) and waits up to kDropWait for its
    // death. False when it does not come.
    bool await(const sp<volume::IVolumeManager>& manager) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mWatching) {
            mWatching = true;
            sp<IBinder> binder = android::IInterface::asBinder(manager.get());
            if (binder->linkToDeath(this, nullptr, 0) != android::NO_ERROR) mDropped = true;
        }
        return mDropped || mChanged.wait_for(lock, kDropWait, [this] { return mDropped; });
    }
    void binderDied(const android::wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mDropped = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mWatching = false;
    bool mDropped = false;
};

// Guards gManager and gDropWatch where an event handler and the steps meet (reconnect and event
// 102); the other steps run on the main thread alone.
std::mutex gManagerLock;
sp<DropWatch> gDropWatch = new DropWatch();

// Waits for the drop of the connection behind the current manager proxy.
bool awaitDrop() {
    sp<volume::IVolumeManager> manager;
    sp<DropWatch> watch;
    {
        std::lock_guard<std::mutex> lock(gManagerLock);
        manager = gManager;
        watch = gDropWatch;
    }
    return manager != nullptr && watch->await(manager);
}

class Handler : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>& volume) override {
        say(std::string("attach ") + volume->getName().c_str());
        return 0;
    }
    int detach(const sp<volume::VolumeItf>& volume) override {
        say(std::string("detach ") + volume->getName().c_str());
        return 0;
    }
    int onEvent(unsigned int code, int value) override {
        say("event " + std::to_string(code) + " " + std::to_string(value));
        if (code == kReentrantRemove) {
            say("reentrant-remove " + std::to_string(gManager->removeNotifier(gNotifier)));
        } else if (code == kReentrantAdd) {
            say("reentrant-add " + std::to_string(gManager->addNotifier(gNotifier)));
        } else if (code == kStallUntilDropped) {
            (void)awaitDrop();
        } else if (code == kReentrantStartup) {
            say("reentrant-startup " + std::to_string(gManager->startup()));
        }
        return value;
    }
};

sp<volume::IVolumeManager> lookUp(const char* name) {
    sp<IBinder> binder = android::defaultServiceManager()->getService(String16(name));
    if (binder == nullptr) return nullptr;
    if (binder->getInterfaceDescriptor() == volume::IVolumeManager::descriptor) {
        return volume::IVolumeManager::asInterface(binder);
    }
    android::Parcel data, reply;
    binder->transact(1, data, &reply, 0);
    return volume::IVolumeManager::asInterface(reply.readStrongBinder());
}

bool waitGate(const std::string& fifo) {
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until the test opens it
    if (fd < 0) return false;
    char byte;
    ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n == 1;
}

std::string volumeLine(const sp<volume::VolumeItf>& v) {
    std::string line = "volume ";
    line += std::string(v->getName().c_str()) + "|" + v->getUuid().c_str() + "|" +
            v->getLabel().c_str() + "|" + v->getFormat().c_str() + "|" +
            v->getAccessPath().c_str() + "|" + v->getDevicePath().c_str() + "|" +
            v->getMountPath().c_str() + "|" + v->getMbrPath().c_str();
    return line;
}

void forward() {
    say("startup " + std::to_string(gManager->startup()));
    say("shutdown " + std::to_string(gManager->shutdown()));
    say("count " + std::to_string(gManager->getVolumeCount()));
    say(volumeLine(gManager->getVolume(2)));
    say(std::string("version ") + gManager->getServerVersion().c_str());
}

bool runStep(const std::string& step) {
    if (step == "ready") {
        say("ready " + std::to_string(getpid()));
    } else if (step.rfind("gate:", 0) == 0) {
        if (!waitGate(step.substr(5))) return false;
    } else if (step == "drop-manager") {
        gManager.clear();
    } else if (step == "reconnect") {
        if (!awaitDrop()) {
            say("reconnect failed");
            return false;
        }
        sp<volume::IVolumeManager> manager = lookUp(gService);
        std::lock_guard<std::mutex> lock(gManagerLock);
        gManager = manager;
        gDropWatch = new DropWatch();
        say(manager != nullptr ? "reconnect ok" : "reconnect failed");
        return manager != nullptr;
    } else if (step == "forward") {
        forward();
    } else {
        sp<IBinder> other = new volume::BnVolumeManagerNotifier(new Handler());
        if (step == "add") {
            say("add " + std::to_string(gManager->addNotifier(gNotifier)));
        } else if (step == "add-other") {
            say("add-other " + std::to_string(gManager->addNotifier(other)));
        } else if (step == "add-null") {
            say("add-null " + std::to_string(gManager->addNotifier(nullptr)));
        } else if (step == "remove") {
            say("remove " + std::to_string(gManager->removeNotifier(gNotifier)));
        } else if (step == "remove-other") {
            say("remove-other " + std::to_string(gManager->removeNotifier(other)));
        } else if (step == "remove-null") {
            say("remove-null " + std::to_string(gManager->removeNotifier(nullptr)));
        } else {
            say("unknown step " + step);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <service-name> <step>...\n", argv[0]);
        return 2;
    }
    android::ProcessState::self()->startThreadPool();
    gService = argv[1];
    gManager = lookUp(gService);
    if (gManager == nullptr) {
        say("no service");
        return 1;
    }
    gNotifier = new volume::BnVolumeManagerNotifier(new Handler());
    for (int i = 2; i < argc; ++i) {
        if (!runStep(argv[i])) return 1;
    }
    say("steps done");
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
