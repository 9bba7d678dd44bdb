#include "Watch.h"

#include <android-base/thread_annotations.h>
#include <binder/ProcessState.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utils/Mutex.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/VolumeManagerNotifierItf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Output.h"

using android::sp;
using android::wp;

namespace volumectl {

namespace {

// Quotes a value for the plain watch lines when it would not read as one word.
std::string plainValue(const std::string& text) {
    if (!text.empty() && text.find_first_of(" \t\"\\\n") == std::string::npos) return text;
    return jsonString(text);
}

std::string plainVolume(const VolumeFields& v) {
    return v.name + " format=" + plainValue(v.format) + " label=" + plainValue(v.label) +
           " uuid=" + plainValue(v.uuid) + " access=" + plainValue(v.accessPath) +
           " device=" + plainValue(v.devicePath) + " mount=" + plainValue(v.mountPath) +
           " mbr=" + plainValue(v.mbrPath);
}

// Prints the watch lines in the documented order: the list, the ready line, then the events.
// Safe from any thread: the binder threads (or the main thread, serving a call in place while it
// waits for a reply) deliver events while the main thread prints the list. The notifier is
// registered before the list is read, so that no change is missed; the event lines that come
// before ready() are held and printed right after the ready line, in the order they came. Such an
// event may repeat what the list already shows (an attach of a volume the list has), since the
// list was read after it happened.
class WatchPrinter {
public:
    explicit WatchPrinter(bool json) : mJson(json) {}

    // A volume of the list read at the start; printed at once.
    void listed(const VolumeFields& v) { print(volumeLine("volume", v)); }
    // The events: held until ready(), printed at once after it.
    void attached(const VolumeFields& v) { report(volumeLine("attach", v)); }
    void detached(const VolumeFields& v) { report(volumeLine("detach", v)); }
    void event(unsigned int code, int value) { report(eventLine(code, value)); }
    // The ready line, then the events held so far; from here on events print as they come.
    void ready(const std::string& text, int count) {
        android::AutoMutex lock(mLock);
        writeLocked(statusLine("ready", text, count));
        for (const std::string& line : mHeld) writeLocked(line);
        mHeld.clear();
        mReady = true;
    }
    // A status line (the service died, the watch stopped); printed at once.
    void status(const std::string& jsonKind, const std::string& text) {
        print(statusLine(jsonKind, text, -1));
    }

private:
    std::string volumeLine(const char* kind, const VolumeFields& v) const {
        return mJson ? std::string("{\"event\":\"") + kind + "\",\"volume\":" + volumeJson(v) + "}"
                     : std::string(kind) + std::string(7 - strlen(kind), ' ') + plainVolume(v);
    }
    std::string eventLine(unsigned int code, int value) const {
        std::string name = eventCodeName(code);
        if (mJson) {
            return "{\"event\":\"event\",\"code\":" + std::to_string(code) +
                   ",\"name\":" + jsonString(name) + ",\"value\":" + std::to_string(value) + "}";
        }
        return "event  code=" + std::to_string(code) + (name.empty() ? "" : " (" + name + ")") +
               " value=" + std::to_string(value);
    }
    std::string statusLine(const std::string& jsonKind, const std::string& text, int count) const {
        if (!mJson) return text;
        std::string line = "{\"event\":\"" + jsonKind + "\"";
        if (count >= 0) line += ",\"count\":" + std::to_string(count);
        return line + ",\"message\":" + jsonString(text) + "}";
    }
    void report(const std::string& line) {
        android::AutoMutex lock(mLock);
        if (mReady) {
            writeLocked(line);
        } else {
            mHeld.push_back(line);
        }
    }
    void print(const std::string& line) {
        android::AutoMutex lock(mLock);
        writeLocked(line);
    }
    // Writes under mLock so that each line stays whole and the order is the order of the calls.
    void writeLocked(const std::string& line) REQUIRES(mLock) {
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }

    const bool mJson;
    android::Mutex mLock;
    bool mReady GUARDED_BY(mLock) = false;
    std::vector<std::string> mHeld GUARDED_BY(mLock);  // event lines that came before ready()
};

// The client's handler: prints what the service reports. Runs on this process's binder threads, or
// on the main thread when a call reaches it while it waits for a reply of the service.
class WatchHandler : public volume::VolumeManagerNotifierItf {
public:
    explicit WatchHandler(WatchPrinter& printer) : mPrinter(printer) {}
    int attach(const sp<volume::VolumeItf>& volume) override {
        mPrinter.attached(readVolume(volume));
        return 0;
    }
    int detach(const sp<volume::VolumeItf>& volume) override {
        mPrinter.detached(readVolume(volume));
        return 0;
    }
    int onEvent(unsigned int code, int value) override {
        mPrinter.event(code, value);
        return 0;
    }

private:
    WatchPrinter& mPrinter;
};

// Wakes the main thread when the service's process dies.
class ServiceDeath : public android::IBinder::DeathRecipient {
public:
    explicit ServiceDeath(int wakeFd) : mWakeFd(wakeFd) {}
    void binderDied(const wp<android::IBinder>&) override {
        uint64_t one = 1;
        ssize_t written = write(mWakeFd, &one, sizeof one);
        (void)written;
    }

private:
    const int mWakeFd;
};

// Waits for SIGINT/SIGTERM (returns true) or the service's death (returns false).
bool waitForStop(int signalFd, int deathFd) {
    pollfd fds[] = {{signalFd, POLLIN, 0}, {deathFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

int blockedSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

void printList(WatchPrinter& printer, const sp<volume::IVolumeManager>& manager, int count) {
    for (int i = 0; i < count; ++i) {
        printer.listed(readVolume(manager->getVolume(static_cast<unsigned int>(i))));
    }
}

}  // namespace

int watch(const sp<android::IBinder>& service, const sp<volume::IVolumeManager>& manager,
          const std::string& serviceName, bool json) {
    // Signals are taken through a descriptor; the mask is set before the binder threads start
    // so that they inherit it.
    int signalFd = blockedSignalFd();
    int deathFd = eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || deathFd < 0) {
        fprintf(stderr, "volumectl: cannot set up signal handling: %s\n", strerror(errno));
        return 1;
    }
    android::ProcessState::self()->startThreadPool();

    WatchPrinter printer(json);
    sp<ServiceDeath> death = new ServiceDeath(deathFd);
    if (service->linkToDeath(death) != android::OK) {
        fprintf(stderr, "volumectl: the service \"%s\" is gone\n", serviceName.c_str());
        return 1;
    }
    sp<volume::BnVolumeManagerNotifier> notifier =
            new volume::BnVolumeManagerNotifier(new WatchHandler(printer));
    // Registered before the list is read, so that nothing that changes meanwhile is missed; the
    // printer holds what arrives until the ready line.
    int registered = manager->addNotifier(notifier);
    if (registered != 0) {
        fprintf(stderr, "volumectl: the service refused the notifier: %d\n", registered);
        return 1;
    }
    int count = manager->getVolumeCount();
    printList(printer, manager, count);
    printer.ready(
            "watching \"" + serviceName + "\": " + std::to_string(count) + " volumes; Ctrl-C stops",
            count);

    bool interrupted = waitForStop(signalFd, deathFd);
    if (!interrupted) {
        printer.status("died", "the service \"" + serviceName + "\" died");
        return 1;
    }
    manager->removeNotifier(notifier);
    service->unlinkToDeath(death);
    printer.status("stopped", "stopped watching");
    return 0;
}

}  // namespace volumectl
