// A volume manager service that fires events, for the hostile-peer tests.
//
//   event_service <service-name>
//
// Publishes a BnVolumeManager under the name and prints "ready <pid>". Each startup() call
// queues one event; a thread of its own delivers them in order through the fan-out notifier
// (onEvent(42, n) for the n-th) and prints "fanout <n> <result>" after each. Every log line is
// printed to standard output as "log <tag>: <message>". SIGTERM or SIGINT stops it the way the
// reference service stops: the event thread is stopped and joined, "stopped" is printed and the
// process calls exit(0). It does not ignore SIGPIPE.

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <android/log.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <volume/IVolumeManager.h>
#include <volume/Volume.h>

using android::sp;
using android::String16;
using android::String8;

namespace {

std::mutex gPrintLock;

void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printLine(const char* format, ...) {
    std::lock_guard<std::mutex> lock(gPrintLock);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

void logToStdout(const struct __android_log_message* message) {
    printLine("log %s: %s", message->tag ? message->tag : "", message->message);
}

class Impl : public volume::VolumeManagerImplItf {
public:
    int startup() override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mQueued;
        mChanged.notify_all();
        return 0;
    }
    int shutdown() override { return 0; }
    void setNotifier(const sp<volume::VolumeManagerNotifierItf>& notifier) override {
        mNotifier = notifier;
    }
    int getVolumeCount() override { return 1; }
    sp<volume::VolumeItf> getVolume(unsigned int) override { return new volume::Volume(); }
    String8 getServerVersion() override { return String8("event_service"); }
    void dump(const android::Vector<String16>&, String8& out) override { out.append("events\n"); }

    void deliverUntilStopped() {
        for (int n = 1;; ++n) {
            {
                std::unique_lock<std::mutex> lock(mLock);
                mChanged.wait(lock, [&] { return mStopped || mQueued > 0; });
                if (mStopped) return;
                --mQueued;
            }
            int result = mNotifier->onEvent(42, n);
            printLine("fanout %d %d", n, result);
        }
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mLock);
        mStopped = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mQueued = 0;
    bool mStopped = false;
    sp<volume::VolumeManagerNotifierItf> mNotifier;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <service-name>\n", argv[0]);
        return 2;
    }
    __android_log_set_logger(logToStdout);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    Impl* impl = new Impl();
    sp<volume::BnVolumeManager> stub = new volume::BnVolumeManager(impl);
    if (android::defaultServiceManager()->addService(String16(argv[1]), stub) != android::OK) {
        fprintf(stderr, "addService failed\n");
        return 1;
    }
    android::ProcessState::self()->startThreadPool();
    std::thread events([impl] { impl->deliverUntilStopped(); });
    printLine("ready %d", getpid());

    signalfd_siginfo info;
    while (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    }
    impl->stop();
    events.join();
    printLine("stopped");
    exit(0);
}
