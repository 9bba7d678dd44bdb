// One small call (a 64-byte request, a 300-byte reply) over the kernel's binder driver against
// the same call over the socket runtime, on the same machine in the same run. The backend is
// chosen once per process, so each transport gets its own service and client process; the
// clients run short batches in turn, and the ratios of the medians and of the 99th percentiles
// over all samples are printed.
//
//   DriverVsSocketBench [ROUNDS]    with BINDER_DEVICE naming a device that a servicemanager
//                                   serves (the socket side uses a private registry directory)

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "support/EchoService.h"

using namespace android;

namespace {

using volume::bench::EchoService;
constexpr size_t kRequestSize = volume::bench::kEchoRequestSize;
constexpr int kBatch = 500;
constexpr int kWarmUp = 200;
constexpr const char* kServiceName = "driver-vs-socket.bench";

[[noreturn]] void serve() {
    if (defaultServiceManager()->addService(String16(kServiceName), sp<EchoService>::make()) !=
        NO_ERROR) {
        fprintf(stderr, "cannot publish the bench service\n");
        _exit(1);
    }
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    _exit(0);
}

// Keeps the compiler from treating the reply as unused (what Google Benchmark's DoNotOptimize
// does; this program does without that library, which the ARM target tree lacks).
void keep(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

uint64_t nowNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Runs a batch for every 'r' read on stdin and writes its round trips (ns, uint32) to stdout.
[[noreturn]] void client() {
    sp<IBinder> service = defaultServiceManager()->getService(String16(kServiceName));
    if (service == nullptr) _exit(1);
    uint8_t request[kRequestSize] = {2};
    auto once = [&] {
        Parcel data, reply;
        data.write(request, sizeof request);
        if (service->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) != NO_ERROR) _exit(2);
        keep(reply.data());
    };
    for (int i = 0; i < kWarmUp; ++i) once();
    std::vector<uint32_t> samples(kBatch);
    char command;
    while (read(0, &command, 1) == 1 && command == 'r') {
        for (uint32_t& sample : samples) {
            const uint64_t start = nowNs();
            once();
            sample = static_cast<uint32_t>(nowNs() - start);
        }
        if (write(1, samples.data(), samples.size() * sizeof(uint32_t)) < 0) _exit(3);
    }
    _exit(0);
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin
    int out = -1;  // its stdout
};

// Starts this program in `mode` with the given backend environment.
Child spawn(const std::string& self, const char* mode, const char* device, const char* socketDir) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) abort();
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        if (device != nullptr) {
            setenv("BINDER_DEVICE", device, 1);
        } else {
            unsetenv("BINDER_DEVICE");
        }
        setenv("BINDER_SOCKET_DIR", socketDir, 1);
        execl(self.c_str(), self.c_str(), mode, static_cast<char*>(nullptr));
        fprintf(stderr, "cannot run the bench program: %s\n", strerror(errno));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

bool batch(const Child& child, std::vector<uint32_t>* samples) {
    if (write(child.in, "r", 1) != 1) return false;
    std::vector<uint32_t> got(kBatch);
    auto* p = reinterpret_cast<uint8_t*>(got.data());
    size_t left = got.size() * sizeof(uint32_t);
    while (left > 0) {
        const ssize_t n = read(child.out, p, left);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    samples->insert(samples->end(), got.begin(), got.end());
    return true;
}

double percentileUs(std::vector<uint32_t> samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a client that failed shows as a failed batch
    if (argc > 1 && strcmp(argv[1], "--serve") == 0) serve();
    if (argc > 1 && strcmp(argv[1], "--client") == 0) client();
    const char* device = getenv("BINDER_DEVICE");
    if (device == nullptr || device[0] == '\0') {
        fprintf(stderr, "set BINDER_DEVICE to a device served by servicemanager\n");
        return 2;
    }
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    char dir[] = "/tmp/driver-vs-socket-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;

    char* self = realpath(argv[0], nullptr);
    if (self == nullptr) return 2;
    const std::string program(self);
    free(self);
    std::vector<Child> servers = {spawn(program, "--serve", device, dir),
                                  spawn(program, "--serve", nullptr, dir)};
    Child overDriver = spawn(program, "--client", device, dir);
    Child overSockets = spawn(program, "--client", nullptr, dir);
    std::vector<uint32_t> driverSamples, socketSamples;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        ok = batch(overDriver, &driverSamples) && batch(overSockets, &socketSamples);
    }
    for (const Child& child : {overDriver, overSockets}) close(child.in);
    const char* roles[] = {"driver service", "socket service", "driver client", "socket client"};
    int index = 0;
    for (const Child& child : {servers[0], servers[1], overDriver, overSockets}) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid && !ok) {
            fprintf(stderr, "%s ended early: status %d\n", roles[index], status);
        }
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        ++index;
    }
    rmdir(dir);
    if (!ok) {
        fprintf(stderr, "a bench process failed\n");
        return 1;
    }
    const double driverMedian = percentileUs(driverSamples, 0.5);
    const double socketMedian = percentileUs(socketSamples, 0.5);
    const double driverP99 = percentileUs(driverSamples, 0.99);
    const double socketP99 = percentileUs(socketSamples, 0.99);
    printf("driver vs sockets (%zu calls each): median %.2f us / %.2f us = %.2fx, "
           "p99 %.2f us / %.2f us = %.2fx\n",
           driverSamples.size(), driverMedian, socketMedian, driverMedian / socketMedian, driverP99,
           socketP99, driverP99 / socketP99);
    return 0;
}
