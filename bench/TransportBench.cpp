// Round trip of a small call between two processes over the binder transport (a 64-byte request,
// a 300-byte reply), against a raw Unix-socket ping-pong of the same sizes measured in the same
// binary. Prints the ratios of the medians and of the 99th percentiles.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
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
constexpr size_t kReplySize = volume::bench::kEchoReplySize;
constexpr const char* kServiceName = "transport.bench";

// Body of the forked service process, which never returns to main. It registers first, reports
// ready second, then serves on pool threads and on this one until main kills it.
[[noreturn]] void runBinderService(int readyFd) {
    if (defaultServiceManager()->addService(String16(kServiceName), sp<EchoService>::make()) !=
        NO_ERROR) {
        _exit(1);
    }
    // Sent only once addService has succeeded, so main, which blocks on this byte, cannot look the
    // name up before it is registered.
    char ok = 1;
    if (write(readyFd, &ok, 1) != 1) _exit(1);
    close(readyFd);
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    _exit(0);
}

[[noreturn]] void runRawEcho(int fd) {
    volume::bench::rawEchoUntilClosed(fd);
    _exit(0);
}

struct Samples {
    std::vector<double> micros;
    // Sorts a copy, so micros keeps its order of arrival. p is a fraction from 0 to 1, and with no
    // samples the result is 0.
    double percentile(double p) {
        std::vector<double> sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return 0;
        // Truncates to a lower rank without interpolating: with 100000 samples, p = 0.99 gives
        // 98999.01, hence index 98999.
        size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
        return sorted[index];
    }
};

Samples gBinder;
Samples gRaw;
sp<IBinder> gService;
int gRawFd = -1;

template <typename Call>
void timed(benchmark::State& state, Samples* samples, Call call) {
    // Samples pile up over the alternating runs, so room is added on top of the current size;
    // push_back then need not reallocate in the middle of a run.
    samples->micros.reserve(samples->micros.size() + static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!call()) {
            // A failed call leaves no sample, and those gathered before it stay in the totals.
            state.SkipWithError("call failed");
            break;
        }
        auto end = std::chrono::steady_clock::now();
        samples->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // These counters cover all runs of this path so far, not just the current one.
    state.counters["p50_us"] = samples->percentile(0.50);
    state.counters["p99_us"] = samples->percentile(0.99);
}

void BM_BinderCall(benchmark::State& state) {
    // The first byte is 2 and the rest are zero. Being static, the array can be used in the lambda
    // without a capture.
    static const uint8_t kRequest[kRequestSize] = {2};
    timed(state, &gBinder, [] {
        Parcel data, reply;
        data.write(kRequest, sizeof kRequest);
        return gService->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) == NO_ERROR &&
               reply.dataSize() == kReplySize;
    });
}

void BM_RawSocketPingPong(benchmark::State& state) {
    static const uint8_t kRequest[kRequestSize] = {2};
    timed(state, &gRaw, [] {
        uint8_t reply[kReplySize];
        // The request must go out in a single write; a short write counts as a failed call.
        return write(gRawFd, kRequest, sizeof kRequest) == static_cast<ssize_t>(kRequestSize) &&
               volume::bench::readExactly(gRawFd, reply, sizeof reply);
    });
}

// Short runs of each, alternating, so that both see the same load of a shared machine; the
// ratios are computed over all samples of all runs.
constexpr int kAlternations = 10;
constexpr int kIterationsPerRun = 10000;
int registerAlternating() {
    for (int i = 0; i < kAlternations; ++i) {
        // The fixed iteration count gives both paths equally many samples, 10 x 10000 each. Real
        // time is used because much of a round trip is spent waiting for the other process.
        benchmark::RegisterBenchmark("BM_RawSocketPingPong", BM_RawSocketPingPong)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_BinderCall", BM_BinderCall)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
    }
    return 0;
}
// Exists for its initializer, which registers the runs before main starts. Only function pointers
// are stored, so no service is needed yet.
const int gRegistered = registerAlternating();

}  // namespace

int main(int argc, char** argv) {
    // Both peers are forked before any thread exists.
    char dir[] = "/tmp/transport-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    // Set before the forks so that both children inherit the same directory.
    setenv("BINDER_SOCKET_DIR", dir, 1);
    int ready[2];
    int raw[2];
    if (pipe(ready) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, raw) != 0) return 1;
    pid_t binderPid = fork();
    if (binderPid == 0) runBinderService(ready[1]);
    pid_t rawPid = fork();
    if (rawPid == 0) runRawEcho(raw[1]);
    close(raw[1]);
    gRawFd = raw[0];
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) return 1;
    gService = defaultServiceManager()->getService(String16(kServiceName));
    if (gService == nullptr) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double medianRatio = gBinder.percentile(0.50) / gRaw.percentile(0.50);
    double p99Ratio = gBinder.percentile(0.99) / gRaw.percentile(0.99);
    printf("binder call vs raw ping-pong (all runs, %zu samples each): median %.2f us / %.2f us = "
           "%.2fx, "
           "p99 %.2f us / %.2f us = %.2fx\n",
           gBinder.micros.size(), gBinder.percentile(0.50), gRaw.percentile(0.50), medianRatio,
           gBinder.percentile(0.99), gRaw.percentile(0.99), p99Ratio);

    // Drops the proxy while the service process is still alive.
    gService.clear();
    kill(binderPid, SIGKILL);
    // Both children inherited raw[0], so closing gRawFd here would not bring the echo process to
    // end of file; it is killed instead.
    kill(rawPid, SIGKILL);
    waitpid(binderPid, nullptr, 0);
    waitpid(rawPid, nullptr, 0);
    // Removed only after both children have been reaped, so neither can still be using the
    // directory.
    std::string cleanup = std::string("rm -rf ") + dir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
