// Whole manager calls between two processes, each beside a raw Unix-socket baseline that sends
// the same bytes (the sizes of the binder frames of that call) to a plain server in its own
// process:
//   - getVolumeCount and getVolume round trips: medians and 99th percentiles over short
//     interleaved runs, printed as ratios to the raw round trip;
//   - heap allocations per call on the client and on the service (the counting allocator of
//     this binary, read in the service through a transaction of the benchmark's own).
// Placement: with scripts/bench.sh --cores (see splitPlacement), this process, the caller of
// both paths, runs on the first core and the binder service and both raw servers on the second,
// so that every round trip of either path crosses the same two cores; without it the scheduler
// placed each pair on its own, and within one run the binder pair could share a core while the
// raw pair did not (or the reverse), which moved the ratios between 1x and 3x from run to run.
// `ManagerCallBench --profile getVolumeCount|getVolume|rawGetVolumeCount|rawGetVolume N` makes N
// calls (or raw round trips) and nothing else, for a profiler (valgrind --tool=callgrind
// --trace-children=yes counts both sides).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "support/BenchSupport.h"
#include "support/CountingAllocator.h"

using android::sp;
using namespace bench;

namespace {

struct RawPeer {
    int fd = -1;
    pid_t pid = -1;
    WireSizes sizes{};
    std::vector<uint8_t> request, reply;
};

sp<volume::IVolumeManager> gManager;
RawPeer gRawCount, gRawVolume;
Runs gBinderCount, gRawCountSamples, gBinderVolume, gRawVolumeSamples;

template <typename Call>
void timed(benchmark::State& state, Runs* runs, Call call) {
    Samples* samples = &runs->startRun();
    samples->values.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const int64_t start = nowNs();
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        samples->values.push_back(static_cast<double>(nowNs() - start) / 1000.0);
    }
}

bool rawCall(RawPeer& peer) {
    return writeFully(peer.fd, peer.request.data(), peer.request.size()) &&
           readFully(peer.fd, peer.reply.data(), peer.reply.size());
}

void BM_GetVolumeCount(benchmark::State& state) {
    timed(state, &gBinderCount, [] { return gManager->getVolumeCount() == 4; });
}
void BM_RawGetVolumeCount(benchmark::State& state) {
    timed(state, &gRawCountSamples, [] { return rawCall(gRawCount); });
}
void BM_GetVolume(benchmark::State& state) {
    timed(state, &gBinderVolume, [] { return gManager->getVolume(1)->getName() == "sda1"; });
}
void BM_RawGetVolume(benchmark::State& state) {
    timed(state, &gRawVolumeSamples, [] { return rawCall(gRawVolume); });
}

constexpr int kAlternations = 10;
constexpr int kIterationsPerRun = 5000;

void registerAlternating() {
    for (int i = 0; i < kAlternations; ++i) {
        benchmark::RegisterBenchmark("BM_RawGetVolumeCount", BM_RawGetVolumeCount)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_GetVolumeCount", BM_GetVolumeCount)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_RawGetVolume", BM_RawGetVolume)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_GetVolume", BM_GetVolume)
                ->Iterations(kIterationsPerRun)
                ->UseRealTime();
    }
}

RawPeer startRawPeer(WireSizes sizes) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    RawPeer peer;
    peer.sizes = sizes;
    peer.pid = spawnChild("raw-echo", {std::to_string(sizes.request), std::to_string(sizes.reply)},
                          {pair[1]}, splitPlacement().answerer);
    close(pair[1]);
    peer.fd = pair[0];
    peer.request.assign(sizes.request, 2);
    peer.reply.resize(sizes.reply);
    return peer;
}

int64_t serviceAllocations() {
    android::Parcel data, reply;
    if (volume::IVolumeManager::asBinder(gManager)->transact(kAllocationCountCode, data, &reply) !=
        android::NO_ERROR) {
        return -1;
    }
    return reply.readInt64();
}

struct PerCall {
    double client;
    double service;
};

template <typename Call>
PerCall allocationsPerCall(Call call) {
    constexpr int kCalls = 2000;
    for (int i = 0; i < 100; ++i) call();  // warm: channels, thread-local buffers
    const int64_t queryCost = -serviceAllocations() + serviceAllocations();
    const int64_t serviceBefore = serviceAllocations();
    const uint64_t clientBefore = allocationCount();
    for (int i = 0; i < kCalls; ++i) call();
    const uint64_t clientAfter = allocationCount();
    const int64_t serviceAfter = serviceAllocations();
    return {static_cast<double>(clientAfter - clientBefore) / kCalls,
            static_cast<double>(serviceAfter - serviceBefore - queryCost) / kCalls};
}

void printAbsolute(const char* what, const Runs& binder, const Runs& raw, WireSizes sizes) {
    const Samples b = binder.all(), r = raw.all();
    printf("%s: all runs p50 %.2f us (raw %.2f), p99 %.2f us (raw %.2f); request %zu B, reply "
           "%zu B\n",
           what, b.percentile(0.5), r.percentile(0.5), b.percentile(0.99), r.percentile(0.99),
           sizes.request, sizes.reply);
}

void report() {
    const double countP50 = pairedRatio(gBinderCount, gRawCountSamples, 0.5);
    const double countP99 = pairedRatio(gBinderCount, gRawCountSamples, 0.99);
    const double volP50 = pairedRatio(gBinderVolume, gRawVolumeSamples, 0.5);
    const double volP99 = pairedRatio(gBinderVolume, gRawVolumeSamples, 0.99);
    printAbsolute("getVolumeCount", gBinderCount, gRawCountSamples, gRawCount.sizes);
    printAbsolute("getVolume", gBinderVolume, gRawVolumeSamples, gRawVolume.sizes);

    printRow("small call (getVolumeCount) p50 / p99", "<= 1.10x / <= 1.25x",
             fmt("%.2fx / %.2fx", countP50, countP99),
             countP50 <= 1.10 && countP99 <= 1.25 ? "yes" : "no");
    printRow("getVolume p50 / p99", "<= 1.20x / <= 1.30x", fmt("%.2fx / %.2fx", volP50, volP99),
             volP50 <= 1.20 && volP99 <= 1.30 ? "yes" : "no");

    PerCall count =
            allocationsPerCall([] { benchmark::DoNotOptimize(gManager->getVolumeCount()); });
    PerCall vol = allocationsPerCall([] { benchmark::DoNotOptimize(gManager->getVolume(1)); });
    printRow("allocations per call, client / service: getVolumeCount", "0 / 0",
             fmt("%.2f / %.2f", count.client, count.service),
             count.client < 0.01 && count.service < 0.01 ? "yes" : "no");
    // The returned Volume and its VolumeMbr are two blocks each (the object and its reference
    // record), and the sample volume has eight non-empty texts.
    printRow("allocations per call, client / service: getVolume",
             "<= 12 (Volume 2, VolumeMbr 2, 8 texts) / 0",
             fmt("%.2f / %.2f", vol.client, vol.service),
             vol.client < 12.01 && vol.service < 0.01 ? "yes" : "no");
}

int childMain(int argc, char** argv) {
    const std::string role = argv[2];
    if (role == "serve") serveForever(3);
    if (role == "raw-echo" && argc >= 5) {
        rawEchoLoop(3, WireSizes{strtoul(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10)});
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--bench-child") == 0) return childMain(argc, argv);
    ScratchRegistry registry;
    pinCurrentThread(splitPlacement().caller);  // before any thread of this process starts
    const pid_t service = spawnService(splitPlacement().answerer);
    if (service < 0) return 1;
    gRawCount = startRawPeer(getVolumeCountSizes());
    gRawVolume = startRawPeer(getVolumeSizes());
    android::ProcessState::self()->startThreadPool();
    gManager = lookUpService();
    if (argc == 4 && strcmp(argv[1], "--profile") == 0) {
        // For profilers (callgrind, strace, perf): that many calls of one kind, nothing else;
        // rawGetVolumeCount and rawGetVolume make the raw baseline's round trips instead.
        const bool volume = strcmp(argv[2], "getVolume") == 0;
        RawPeer* raw = strcmp(argv[2], "rawGetVolumeCount") == 0 ? &gRawCount
                       : strcmp(argv[2], "rawGetVolume") == 0    ? &gRawVolume
                                                                 : nullptr;
        for (long i = atol(argv[3]); i > 0; --i) {
            if (raw != nullptr) {
                if (!rawCall(*raw)) return 1;
            } else if (volume) {
                benchmark::DoNotOptimize(gManager->getVolume(1));
            } else {
                benchmark::DoNotOptimize(gManager->getVolumeCount());
            }
        }
        android::Parcel data, reply;
        (void)volume::IVolumeManager::asBinder(gManager)->transact(kExitCode, data, &reply);
        gManager.clear();
        reapChild(service);
        return 0;
    }

    registerAlternating();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();

    gManager.clear();
    killChild(service);
    close(gRawCount.fd);
    close(gRawVolume.fd);
    reapChild(gRawCount.pid);
    reapChild(gRawVolume.pid);
    return 0;
}
