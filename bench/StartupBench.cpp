// Connection set-up and idle cost.
//   - A fresh process's getService + first call (getVolumeCount), against a fresh process's
//     connect + first round trip of the same bytes to a raw thread-per-connection server: each
//     child times itself from before the lookup to the end of the first call. p50 and p90 over
//     interleaved children.
//   - Resident memory and descriptors per idle connected client in the service (each client
//     made one call, then waits), against the raw thread-per-connection server with the same
//     number of idle clients.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/BenchSupport.h"

using android::sp;
using namespace bench;

namespace {

constexpr int kStartRounds = 100;
constexpr int kIdleClients = 64;

std::string gRawPath;
pid_t gService = -1, gRawServer = -1;

bool rawFirstCall(int fd, WireSizes sizes) {
    std::vector<uint8_t> request(sizes.request, 2), reply(sizes.reply);
    return writeFully(fd, request.data(), request.size()) &&
           readFully(fd, reply.data(), reply.size());
}

// Children. Descriptor 3: where to report; 4 (idle clients): held until the benchmark ends.
// The clock stops when the first call has returned, before the proxy (or the raw socket) is
// dropped: dropping it is not part of what is measured, for either kind.
int startupChild(bool binder) {
    const int64_t start = nowNs();
    int64_t elapsed;
    if (binder) {
        sp<volume::IVolumeManager> manager = lookUpService();
        if (manager->getVolumeCount() != 4) return 1;
        elapsed = nowNs() - start;
    } else {
        int fd = connectTo(gRawPath);
        if (fd < 0 || !rawFirstCall(fd, getVolumeCountSizes())) return 1;
        elapsed = nowNs() - start;
    }
    return writeFully(3, &elapsed, sizeof elapsed) ? 0 : 1;
}

int idleChild(bool binder) {
    sp<volume::IVolumeManager> manager;
    int fd = -1;
    if (binder) {
        manager = lookUpService();
        if (manager->getVolumeCount() != 4) return 1;
    } else {
        fd = connectTo(gRawPath);
        if (fd < 0 || !rawFirstCall(fd, getVolumeCountSizes())) return 1;
    }
    char byte = 1;
    if (write(3, &byte, 1) != 1) return 1;
    (void)read(4, &byte, 1);  // until the benchmark closes it
    _exit(0);
}

int64_t timeStartup(const char* role) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) abort();
    pid_t pid = spawnChild(role, {gRawPath}, {report[1]});
    close(report[1]);
    int64_t elapsed = -1;
    if (!readFully(report[0], &elapsed, sizeof elapsed)) elapsed = -1;
    close(report[0]);
    reapChild(pid);
    return elapsed;
}

void BM_Startup(benchmark::State& state) {
    Samples binder, raw;
    for (auto _ : state) {
        for (int i = 0; i < kStartRounds; ++i) {
            const int64_t r = timeStartup("start-raw");
            const int64_t b = timeStartup("start-binder");
            if (r < 0 || b < 0) {
                state.SkipWithError("a child failed");
                return;
            }
            raw.values.push_back(static_cast<double>(r) / 1000.0);
            binder.values.push_back(static_cast<double>(b) / 1000.0);
        }
    }
    const double p50 = binder.percentile(0.5) / raw.percentile(0.5);
    const double p90 = binder.percentile(0.9) / raw.percentile(0.9);
    printf("new process: getService + first call p50 %.0f us p90 %.0f us; connect + first call "
           "p50 %.0f us p90 %.0f us\n",
           binder.percentile(0.5), binder.percentile(0.9), raw.percentile(0.5),
           raw.percentile(0.9));
    printRow("new process: getService + first call, p50 / p90", "<= 2x / <= 3x",
             fmt("%.2fx / %.2fx", p50, p90), p50 <= 2 && p90 <= 3 ? "yes" : "no");
}

struct IdleCost {
    double kb;
    double fds;
};

// Starts `count` idle clients of the given kind and measures what they cost `server`.
IdleCost idleCost(const char* role, pid_t server) {
    auto start = [&](int count, std::vector<pid_t>* pids, int* holdWrite) {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) abort();
        for (int i = 0; i < count; ++i) {
            pids->push_back(spawnChild(role, {gRawPath}, {ready[1], hold[0]}));
        }
        close(ready[1]);
        close(hold[0]);
        std::vector<char> bytes(static_cast<size_t>(count));
        if (!readFully(ready[0], bytes.data(), bytes.size())) {
            fprintf(stderr, "%s: an idle client failed\n", role);
            exit(1);
        }
        close(ready[0]);
        *holdWrite = hold[1];
    };
    std::vector<pid_t> pids;
    int warmHold, idleHold;
    start(2, &pids, &warmHold);  // the first clients pay for what every process sets up once
    const int threadsBefore = threadCount(server);
    const long kbBefore = residentKb(server);
    const int fdsBefore = openDescriptors(server);
    start(kIdleClients, &pids, &idleHold);
    // Idle means steady: threads the clients' first calls started may still be on their way out.
    for (int i = 0; i < 200 && threadCount(server) > threadsBefore; ++i) usleep(10 * 1000);
    const long kbAfter = residentKb(server);
    const int fdsAfter = openDescriptors(server);
    close(warmHold);
    close(idleHold);
    for (pid_t pid : pids) reapChild(pid);
    return {static_cast<double>(kbAfter - kbBefore) / kIdleClients,
            static_cast<double>(fdsAfter - fdsBefore) / kIdleClients};
}

void BM_IdleClients(benchmark::State& state) {
    IdleCost binder{}, raw{};
    for (auto _ : state) {
        raw = idleCost("idle-raw", gRawServer);
        binder = idleCost("idle-binder", gService);
    }
    state.counters["kb_per_client"] = binder.kb;
    state.counters["fds_per_client"] = binder.fds;
    printRow("each idle connected client in the service", "<= 8 KB and 1 descriptor",
             fmt("%.1f KB and %.2f descriptors (raw thread per connection: %.1f KB, %.2f)",
                 binder.kb, binder.fds, raw.kb, raw.fds),
             binder.kb <= 8 && binder.fds <= 1.0 ? "yes" : "no");
}

int childMain(int argc, char** argv) {
    const std::string role = argv[2];
    if (role == "serve") serveForever(3);
    if (role == "raw-server") rawThreadPerConnection(3, getVolumeCountSizes());
    if (argc < 4) return 2;
    gRawPath = argv[3];
    if (role == "start-binder") return startupChild(true);
    if (role == "start-raw") return startupChild(false);
    if (role == "idle-binder") return idleChild(true);
    if (role == "idle-raw") return idleChild(false);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--bench-child") == 0) return childMain(argc, argv);
    raiseDescriptorLimit();
    ScratchRegistry registry;
    gRawPath = registry.dir + "/raw.sock";
    gRawServer = spawnRawServer(gRawPath);
    gService = spawnService();
    if (gRawServer < 0 || gService < 0) return 1;

    benchmark::RegisterBenchmark("BM_Startup", BM_Startup)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("BM_IdleClients", BM_IdleClients)->Iterations(1)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    killChild(gService);
    killChild(gRawServer);
    return 0;
}
