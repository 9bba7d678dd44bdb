// A client of the volume manager that keeps the service busy, for the kill storm and the stress
// tests.
//
//   busy_client <service-name> storm
//       Registers its notifier, prints "registered", then calls the service for ever (volume
//       count, volumes, version, and now and then its registration removed and made again),
//       answering events as they come, until it is killed.
//   busy_client <service-name> stress <threads> <operations>
//       Runs <threads> threads of <operations> mixed operations each (register, remove, volume
//       count, a volume, the version, a dump of the registry), checking every answer; the service
//       fires events meanwhile. Removes its registration, then prints "stress done <failures>"
//       (the answers that were wrong) and exits.
// Every line it prints is flushed at once.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>

using android::IBinder;
using android::sp;
using android::String16;

namespace {

void say(const std::string& line) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

// Answers every event with 0 and counts the events.
class Counting : public virtual volume::VolumeManagerNotifierItf {
public:
    std::atomic<long> events{0};
    int attach(const sp<volume::VolumeItf>& v) override { return count(v->getName().length()); }
    int detach(const sp<volume::VolumeItf>& v) override { return count(v->getName().length()); }
    int onEvent(unsigned int, int) override { return count(0); }

private:
    int count(size_t) {
        events.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

// The "notifier" dump of the service, read as it is written; empty when the transaction fails.
std::string registryDump(const sp<IBinder>& service) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "";
    std::string text;
    std::thread reader([&text, fd = ends[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    });
    android::Vector<String16> args;
    args.push_back(String16("notifier"));
    const android::status_t status = service->dump(ends[1], args);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    return status == android::NO_ERROR ? text : "";
}

void storm(const sp<IBinder>& service) {
    sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(service);
    sp<IBinder> notifier = new volume::BnVolumeManagerNotifier(new Counting());
    if (manager->addNotifier(notifier) != 0) return say("add failed");
    say("registered");
    std::minstd_rand random(static_cast<unsigned int>(getpid()));
    for (;;) {
        switch (random() % 8) {
            case 0:
                manager->removeNotifier(notifier);
                manager->addNotifier(notifier);
                break;
            case 1:
                manager->getServerVersion();
                break;
            case 2:
                manager->getVolumeCount();
                break;
            default:
                manager->getVolume(static_cast<unsigned int>(random() % 4));
                break;
        }
    }
}

// One thread of the stress: `operations` mixed operations; returns the wrong answers.
long stressThread(const sp<IBinder>& service, const sp<IBinder>& notifier, int operations,
                  unsigned int seed) {
    sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(service);
    std::minstd_rand random(seed);
    long failures = 0;
    for (int i = 0; i < operations; ++i) {
        bool right = true;
        switch (random() % 6) {
            case 0: {
                const int r = manager->addNotifier(notifier);
                right = r == 0 || r == android::ALREADY_EXISTS;
                break;
            }
            case 1: {
                const int r = manager->removeNotifier(notifier);
                right = r == 0 || r == android::NAME_NOT_FOUND;
                break;
            }
            case 2:
                right = manager->getVolumeCount() == 3;
                break;
            case 3:
                right = strcmp(manager->getVolume(1)->getName().c_str(), "volume1") == 0;
                break;
            case 4:
                right = strcmp(manager->getServerVersion().c_str(), "manager_service 2.0") == 0;
                break;
            default:
                right = registryDump(service).find("notifier size[") != std::string::npos;
                break;
        }
        if (!right) ++failures;
    }
    return failures;
}

void stress(const sp<IBinder>& service, int threads, int operations) {
    sp<Counting> counting = new Counting();
    sp<IBinder> notifier = new volume::BnVolumeManagerNotifier(counting);
    std::atomic<long> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            failures += stressThread(service, notifier, operations,
                                     static_cast<unsigned int>(getpid() * 31 + t));
        });
    }
    for (auto& t : running) t.join();
    const int removed = volume::IVolumeManager::asInterface(service)->removeNotifier(notifier);
    if (removed != 0 && removed != android::NAME_NOT_FOUND) ++failures;
    say("stress done " + std::to_string(failures.load()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <service-name> storm | stress <threads> <operations>\n",
                argv[0]);
        return 2;
    }
    android::ProcessState::self()->startThreadPool();
    sp<IBinder> service = android::defaultServiceManager()->getService(String16(argv[1]));
    if (service == nullptr) return say("no service"), 1;
    if (strcmp(argv[2], "storm") == 0) {
        storm(service);
    } else if (strcmp(argv[2], "stress") == 0 && argc == 5) {
        stress(service, atoi(argv[3]), atoi(argv[4]));
    } else {
        say("unknown mode");
        return 1;
    }
    return 0;
}
