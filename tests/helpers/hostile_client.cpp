// A client of the volume manager that does what an honest one never would, for the hostile-peer
// tests.
//
//   hostile_client <service-name> [--uid <uid>] <attack> [<argument>]
//
// With --uid it takes that user and group id (it must start as root) before it looks the service
// up. Then it runs one attack, prints one line of outcome, and with "hold" as the last argument
// waits to be killed instead of exiting. Every line is flushed at once.
//
// Attacks:
//   own-stub           addNotifier with the service's own binder     "own-stub <result>"
//   oneway-add         addNotifier as a one-way call, own notifier   "oneway-add <status>"
//   oneway-remove      removeNotifier as a one-way call              "oneway-remove <status>"
//   admin              dump into a pipe, then startup and shutdown   "admin dump <status> <bytes>
//                                                                     startup <r> shutdown <r>"
//   full-dumps <n>     n dumps at once, each into a pipe kept full   "full-dumps <ms>" (the
//                                                                     slowest dump's duration)
//   dump-closed <kind> a dump into a pipe or socket whose reader     "dump-closed <status>"
//                      is gone (kind: pipe, socket)

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

namespace {

void say(const std::string& line) {
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

class Silent : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>&) override { return 0; }
    int detach(const sp<volume::VolumeItf>&) override { return 0; }
    int onEvent(unsigned int, int) override { return 0; }
};

android::Vector<String16> noArgs() {
    return android::Vector<String16>();
}

// Sends a registry call with FLAG_ONEWAY, as no honest proxy does.
status_t oneWay(const sp<IBinder>& service, uint32_t code, const sp<IBinder>& notifier) {
    Parcel data;
    data.writeInterfaceToken(volume::IVolumeManager::descriptor);
    data.writeStrongBinder(notifier);
    return service->transact(code, data, nullptr, IBinder::FLAG_ONEWAY);
}

// A pipe whose write end cannot take one more byte.
bool fullPipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    while (write(ends[1], block, sizeof block) > 0) {
    }
    fcntl(ends[1], F_SETFL, flags);
    return true;
}

void admin(const sp<IBinder>& service) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return say("admin no pipe");
    const status_t dumped = service->dump(ends[1], noArgs());
    close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got = read(ends[0], buffer, sizeof buffer);
    close(ends[0]);
    sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(service);
    const int started = manager->startup();
    const int stopped = manager->shutdown();
    say("admin dump " + std::to_string(dumped) + " " + std::to_string(std::max<ssize_t>(got, 0)) +
        " startup " + std::to_string(started) + " shutdown " + std::to_string(stopped));
}

void fullDumps(const sp<IBinder>& service, int count) {
    std::vector<std::thread> threads;
    std::vector<long> took(static_cast<size_t>(count), -1);
    std::vector<int> readers;
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (!fullPipe(ends)) return say("full-dumps no pipe");
        readers.push_back(ends[0]);  // kept open and never read: the pipe stays full
        threads.emplace_back([&service, &took, i, writer = ends[1]] {
            const auto start = std::chrono::steady_clock::now();
            (void)service->dump(writer, noArgs());
            took[static_cast<size_t>(i)] =
                    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
            close(writer);
        });
    }
    for (auto& t : threads) t.join();
    say("full-dumps " + std::to_string(*std::max_element(took.begin(), took.end())));
}

void dumpClosed(const sp<IBinder>& service, const std::string& kind) {
    int ends[2];
    const bool made = kind == "socket"
                              ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0
                              : pipe2(ends, O_CLOEXEC) == 0;
    if (!made) return say("dump-closed no descriptor");
    close(ends[0]);
    const status_t status = service->dump(ends[1], noArgs());
    close(ends[1]);
    say("dump-closed " + std::to_string(status));
}

bool takeUser(const char* text) {
    const uid_t uid = static_cast<uid_t>(strtoul(text, nullptr, 10));
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[1] == "--uid") {
        if (!takeUser(args[2].c_str())) return say("no uid"), 1;
        args.erase(args.begin() + 1, args.begin() + 3);
    }
    if (args.size() < 2) {
        fprintf(stderr, "usage: %s <service-name> [--uid <uid>] <attack> [<argument>]\n", argv[0]);
        return 2;
    }
    const bool hold = args.back() == "hold";
    android::ProcessState::self()->startThreadPool();
    sp<IBinder> service = android::defaultServiceManager()->getService(String16(args[0].c_str()));
    if (service == nullptr) return say("no service"), 1;
    const std::string& attack = args[1];
    const std::string argument = args.size() > 2 ? args[2] : "";
    sp<IBinder> notifier = new volume::BnVolumeManagerNotifier(new Silent());
    if (attack == "own-stub") {
        say("own-stub " +
            std::to_string(volume::IVolumeManager::asInterface(service)->addNotifier(service)));
    } else if (attack == "oneway-add") {
        say("oneway-add " +
            std::to_string(oneWay(service, volume::IVolumeManager::ADD_NOTIFIER, notifier)));
    } else if (attack == "oneway-remove") {
        say("oneway-remove " +
            std::to_string(oneWay(service, volume::IVolumeManager::REMOVE_NOTIFIER, notifier)));
    } else if (attack == "admin") {
        admin(service);
    } else if (attack == "full-dumps") {
        fullDumps(service, atoi(argument.c_str()));
    } else if (attack == "dump-closed") {
        dumpClosed(service, argument);
    } else {
        say("unknown attack " + attack);
        return 1;
    }
    if (hold) android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
