// Aggregate calls per second with 1, 4, 16 and 64 client processes calling getVolumeCount as fast
// as they can, against a raw thread-per-connection Unix-socket server answering the same bytes.
// Rounds of the two alternate; each client reports its call count and a latency histogram, and
// the ratios (calls/s and per-call p99) are medians over the paired rounds.
// Placement: nothing is pinned beyond the cores the program was given. With 16 or 64 clients
// both cores are busy for both paths and every process is moved about by the scheduler; what
// keeps the two paths under the same mix is many short alternating rounds (five of 360 ms each,
// not three of 600 ms), whose median ratio one unlucky round does not move.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

struct ClientReport {
    uint64_t calls = 0;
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
    const int64_t end = nowNs() + int64_t{ms} * 1000000;
    for (int64_t now = nowNs(); now < end;) {
        if (!call()) return 1;
        const int64_t after = nowNs();
        report.latencies.add(after - now);
        ++report.calls;
        now = after;
    }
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
};

RoundResult runRound(const char* role, int clients) {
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
    ClientReport total;
    for (int fd : results) {
        ClientReport report;
        if (!readFully(fd, &report, sizeof report)) {
            fprintf(stderr, "%s: a client failed\n", role);
            exit(1);
        }
        total.calls += report.calls;
        total.latencies.merge(report.latencies);
        close(fd);
    }
    for (pid_t pid : pids) reapChild(pid);
    close(ready[0]);
    close(go[1]);
    return {static_cast<double>(total.calls) * 1000.0 / kRoundMs,
            total.latencies.percentile(0.99) / 1000.0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Throughput(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> rateRatios, p99Ratios;
    double binderRate = 0, rawRate = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            RoundResult raw = runRound("raw-load", clients);
            RoundResult binder = runRound("binder-load", clients);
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
    const pid_t rawServer = spawnRawServer(gRawPath);
    const pid_t service = spawnService();
    if (rawServer < 0 || service < 0) return 1;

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

    killChild(service);
    killChild(rawServer);
    return 0;
}
