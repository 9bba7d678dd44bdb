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
//
// Events: prints "event <code> <value>", "attach <name>" or "detach <name>" and answers with the
// value (0 for attach and detach). While handling event code 100 the handler removes its own
// registration ("reentrant-remove <status>"), for 101 it registers again ("reentrant-add
// <status>"), for 103 it calls startup() ("reentrant-startup <result>"), each before it answers.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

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
constexpr unsigned int kReentrantStartup = 103;

std::mutex gPrintLock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(gPrintLock);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

sp<volume::IVolumeManager> gManager;  // null after drop-manager
sp<IBinder> gNotifier;                // this client's registered notifier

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
    gManager = lookUp(argv[1]);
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
