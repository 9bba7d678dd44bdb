// Aggregate calls per second with 1, 4, 16 and 64 client processes calling getVolumeCount as fast
// as they can, against a raw thread-per-connection Unix-socket server answering the same bytes.
// Rounds of the two alternate; each client reports its call count and a latency histogram, and
// the ratios (calls/s and per-call p99) are medians over the paired rounds. Beside them, where
// the CPU goes: per call, the clients' CPU time while they call, and the serving process's (its
// CPU clock, which keeps the time of threads that have ended), over all rounds of each path.
// Placement: nothing is pinned beyond the cores the program was given. With 16 or 64 clients
// both cores are busy for both paths and every process is moved about by the scheduler; what
// keeps the two paths under the same mix is many short alternating rounds (five of 360 ms each,
// not three of 600 ms), whose median ratio one unlucky round does not move.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/BenchSupport.h"

using android::sp;
using namespace bench;

namespace {

constexpr int kRoundMs = 360;
constexpr int kRounds = 5;
const int kClientCounts[] = {1, 4, 16, 64};

std::string gRawPath;
pid_t gRawServer = -1;
pid_t gService = -1;

struct ClientReport {
    uint64_t calls = 0;
    int64_t cpuNs = 0;  // the client's own CPU time while it called
    Histogram latencies;
};

// A client process: gets ready, waits for the start, calls for `ms` milliseconds, reports.
template <typename Call>
int runLoadClient(int ms, Call call) {
    for (int i = 0; i < 10; ++i) {
        if (!call()) return 1;
    }
    char byte = 1;
    if (write(3, &byte, 1) != 1 || read(4, &byte, 1) != 1) return 1;
    ClientReport report;
    const int64_t cpuStart = cpuClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t end = nowNs() + int64_t{ms} * 1000000;
    for (int64_t now = nowNs(); now < end;) {
        if (!call()) return 1;
        const int64_t after = nowNs();
        report.latencies.add(after - now);
        ++report.calls;
        now = after;
    }
    report.cpuNs = cpuClockNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    return writeFully(5, &report, sizeof report) ? 0 : 1;
}

int binderLoadClient(int ms) {
    sp<volume::IVolumeManager> manager = lookUpService();
    return runLoadClient(ms, [&] { return manager->getVolumeCount() == 4; });
}

int rawLoadClient(int ms) {
    const WireSizes sizes = getVolumeCountSizes();
    int fd = connectTo(gRawPath);
    if (fd < 0) return 1;
    std::vector<uint8_t> request(sizes.request, 2), reply(sizes.reply);
    return runLoadClient(ms, [&] {
        return writeFully(fd, request.data(), request.size()) &&
               readFully(fd, reply.data(), reply.size());
    });
}

struct RoundResult {
    double callsPerSecond = 0;
    double p99Us = 0;
    uint64_t calls = 0;
    int64_t clientCpuNs = 0;
    int64_t serverCpuNs = 0;  // 0 when the server's CPU clock cannot be read
};

// The whole CPU time of process `pid` so far, or -1.
int64_t processCpuNs(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return -1;
    return cpuClockNs(clock);
}

RoundResult runRound(const char* role, pid_t server, int clients) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) abort();
    std::vector<pid_t> pids;
    std::vector<int> results;
    for (int i = 0; i < clients; ++i) {
        int result[2];
        if (pipe2(result, O_CLOEXEC) != 0) abort();
        pids.push_back(spawnChild(role, {std::to_string(kRoundMs), gRawPath},
                                  {ready[1], go[0], result[1]}));
        close(result[1]);
        results.push_back(result[0]);
    }
    close(ready[1]);
    close(go[0]);
    std::vector<char> bytes(static_cast<size_t>(clients), 1);
    if (!readFully(ready[0], bytes.data(), bytes.size()) ||
        !writeFully(go[1], bytes.data(), bytes.size())) {
        fprintf(stderr, "%s: a client failed to start\n", role);
        exit(1);
    }
    const int64_t serverCpuStart = processCpuNs(server);
    ClientReport total;
    for (int fd : results) {
        ClientReport report;
        if (!readFully(fd, &report, sizeof report)) {
            fprintf(stderr, "%s: a client failed\n", role);
            exit(1);
        }
        total.calls += report.calls;
        total.cpuNs += report.cpuNs;
        total.latencies.merge(report.latencies);
        close(fd);
    }
    const int64_t serverCpuEnd = processCpuNs(server);
    for (pid_t pid : pids) reapChild(pid);
    close(ready[0]);
    close(go[1]);
    RoundResult result;
    result.callsPerSecond = static_cast<double>(total.calls) * 1000.0 / kRoundMs;
    result.p99Us = total.latencies.percentile(0.99) / 1000.0;
    result.calls = total.calls;
    result.clientCpuNs = total.cpuNs;
    if (serverCpuStart >= 0 && serverCpuEnd >= serverCpuStart) {
        result.serverCpuNs = serverCpuEnd - serverCpuStart;
    }
    return result;
}

// Sums of the rounds of one path.
struct CpuTotals {
    uint64_t calls = 0;
    int64_t clientNs = 0;
    int64_t serverNs = 0;
    void add(const RoundResult& round) {
        calls += round.calls;
        clientNs += round.clientCpuNs;
        serverNs += round.serverCpuNs;
    }
    double clientUsPerCall() const { return calls ? clientNs / 1000.0 / calls : 0; }
    double serverUsPerCall() const { return calls ? serverNs / 1000.0 / calls : 0; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Throughput(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> rateRatios, p99Ratios;
    double binderRate = 0, rawRate = 0;
    CpuTotals binderCpu, rawCpu;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            RoundResult raw = runRound("raw-load", gRawServer, clients);
            RoundResult binder = runRound("binder-load", gService, clients);
            rawCpu.add(raw);
            binderCpu.add(binder);
            rateRatios.push_back(binder.callsPerSecond / raw.callsPerSecond);
            p99Ratios.push_back(binder.p99Us / raw.p99Us);
            binderRate += binder.callsPerSecond / kRounds;
            rawRate += raw.callsPerSecond / kRounds;
        }
    }
    const double rate = median(rateRatios), p99 = median(p99Ratios);
    state.counters["binder_calls_per_s"] = binderRate;
    state.counters["raw_calls_per_s"] = rawRate;
    state.counters["ratio"] = rate;
    state.counters["p99_ratio"] = p99;
    const bool goal = clients == 16 || clients == 64;
    printRow(fmt("calls/s, %d client processes (p99 per call)", clients),
             goal ? ">= 0.90x (p99 <= 1.3x)" : "-",
             fmt("%.2fx (p99 %.2fx); %.0f vs %.0f calls/s", rate, p99, binderRate, rawRate),
             goal ? (rate >= 0.90 && p99 <= 1.3 ? "yes" : "no") : "-");
    printf("calls/s, %d client processes, CPU per call: clients %.2f us (raw %.2f us), service "
           "%.2f us (raw server %.2f us)\n",
           clients, binderCpu.clientUsPerCall(), rawCpu.clientUsPerCall(),
           binderCpu.serverUsPerCall(), rawCpu.serverUsPerCall());
}

int childMain(int argc, char** argv) {
    const std::string role = argv[2];
    if (role == "serve") serveForever(3);
    if (role == "raw-server") rawThreadPerConnection(3, getVolumeCountSizes());
    if (argc < 5) return 2;
    gRawPath = argv[4];
    if (role == "binder-load") return binderLoadClient(atoi(argv[3]));
    if (role == "raw-load") return rawLoadClient(atoi(argv[3]));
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

    for (int clients : kClientCounts) {
        benchmark::RegisterBenchmark("BM_Throughput", BM_Throughput)
                ->Arg(clients)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    killChild(gService);
    killChild(gRawServer);
    return 0;
}
