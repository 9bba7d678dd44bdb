// One event (onEvent) to 1, 8, 64 and 256 registered client processes through the service's
// fan-out notifier, against raw serial round trips of the same bytes to the same processes (each
// client also answers on a plain socket pair). This process is the service; the clients are
// children of it. The ratio is the median over paired rounds of (fan-out time / raw serial time);
// the per-client cost is each median divided by the number of clients.
// Where a client's time goes is printed beside it, per client and event: the CPU time of this
// process's calling thread (the service's side of the round trip), and the clients' own threads
// as the kernel accounts them (/proc/PID/task/TID/schedstat: time on a CPU, time runnable but
// waiting for one, times scheduled). The raw pass is answered by each client's main thread, the
// event by one of its binder threads, so the two are told apart by thread; a binder thread's
// figures include its wake-ups between events (the ends of its reading slices).
// Placement: with scripts/bench.sh --cores (see splitPlacement), this process runs on the first
// core and every client on the second. Both paths reach the same client processes, but through
// different threads (the raw pair by the client's main thread, the event by one of its binder
// threads), which the scheduler otherwise placed each on its own core or the service's.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <binder/ProcessState.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/VolumeManagerNotifierItf.h>

#include "support/BenchSupport.h"

using android::sp;
using namespace bench;

namespace {

class QuietHandler : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>&) override { return 0; }
    int detach(const sp<volume::VolumeItf>&) override { return 0; }
    int onEvent(unsigned int, int) override { return 0; }
};

// A client: registers a handler, says it is ready, then answers raw round trips on descriptor 3
// until the service closes it.
int fanOutClient() {
    android::ProcessState::self()->startThreadPool();
    sp<volume::IVolumeManager> manager = lookUpService();
    sp<volume::BnVolumeManagerNotifier> notifier =
            sp<volume::BnVolumeManagerNotifier>::make(sp<QuietHandler>::make());
    if (manager->addNotifier(notifier) != 0) return 1;
    char ok = 1;
    if (write(4, &ok, 1) != 1) return 1;
    rawEchoLoop(3, onEventSizes());
    return 0;
}

struct Client {
    pid_t pid;
    int rawFd;
};

sp<BenchVolumeManager> gImpl;
std::vector<Client> gClients;

void growTo(size_t count) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) abort();
    const size_t adding = count - std::min(count, gClients.size());
    for (size_t i = 0; i < adding; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
        pid_t pid = spawnChild("fanout-client", {}, {pair[1], ready[1]}, splitPlacement().answerer);
        close(pair[1]);
        gClients.push_back({pid, pair[0]});
    }
    close(ready[1]);
    std::vector<char> bytes(adding);
    if (!readFully(ready[0], bytes.data(), bytes.size())) {
        fprintf(stderr, "a client failed to register\n");
        exit(1);
    }
    close(ready[0]);
}

int64_t rawSerial(WireSizes sizes, std::vector<uint8_t>* request, std::vector<uint8_t>* reply) {
    const int64_t start = nowNs();
    for (const Client& client : gClients) {
        if (!writeFully(client.rawFd, request->data(), sizes.request) ||
            !readFully(client.rawFd, reply->data(), sizes.reply)) {
            fprintf(stderr, "raw round trip failed\n");
            exit(1);
        }
    }
    return nowNs() - start;
}

// Scheduler accounting summed over threads, from /proc/PID/task/TID/schedstat.
struct SchedTotals {
    double cpuNs = 0;
    double waitNs = 0;
    double runs = 0;
};
struct ClientSchedTotals {
    SchedTotals main;    // each client's main thread: the raw pass
    SchedTotals binder;  // every other thread: the binder pool
    bool available = false;
};

ClientSchedTotals readClientSchedTotals() {
    ClientSchedTotals totals;
    for (const Client& client : gClients) {
        const std::string tasks = "/proc/" + std::to_string(client.pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) continue;
        while (const struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            FILE* file = fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "re");
            if (file == nullptr) continue;
            unsigned long long cpu, wait, runs;
            if (fscanf(file, "%llu %llu %llu", &cpu, &wait, &runs) == 3) {
                SchedTotals& into = atoi(entry->d_name) == client.pid ? totals.main : totals.binder;
                into.cpuNs += static_cast<double>(cpu);
                into.waitNs += static_cast<double>(wait);
                into.runs += static_cast<double>(runs);
                totals.available = true;
            }
            fclose(file);
        }
        closedir(dir);
    }
    return totals;
}

// "what a (raw b)" per client and event, for each figure of the two threads' totals.
std::string schedLine(const SchedTotals& binderBefore, const SchedTotals& binderAfter,
                      const SchedTotals& rawBefore, const SchedTotals& rawAfter, double events) {
    auto per = [events](double before, double after) { return (after - before) / events; };
    return fmt(
            "client thread CPU %.1f us (raw %.1f), waiting for a CPU %.1f us (raw %.1f), "
            "scheduled %.2f times (raw %.2f)",
            per(binderBefore.cpuNs, binderAfter.cpuNs) / 1000.0,
            per(rawBefore.cpuNs, rawAfter.cpuNs) / 1000.0,
            per(binderBefore.waitNs, binderAfter.waitNs) / 1000.0,
            per(rawBefore.waitNs, rawAfter.waitNs) / 1000.0,
            per(binderBefore.runs, binderAfter.runs), per(rawBefore.runs, rawAfter.runs));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each count's rounds begin with clients it has just started. A new client's callback thread
// reads in short slices at first and lengthens them while no event comes, for up to about a
// quarter of a second; until then its empty wake-ups, which come in bunches on a timer tick,
// delay whichever pass is running on the clients' core, raw or binder. So the warm-up lasts at
// least kMinWarmUpRounds and at least kSettleNs, and neither its times nor the clients'
// scheduler figures over it are counted.
constexpr int kMinWarmUpRounds = 2;
constexpr int64_t kSettleNs = 300'000'000;

double gPerClientAt8 = 0;
double gRawPerClientAt8 = 0;
bool gAllMet = true;
std::string gMeasured;

void BM_FanOut(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    growTo(count);
    const WireSizes sizes = onEventSizes();
    std::vector<uint8_t> request(sizes.request, 2), reply(sizes.reply);
    const sp<volume::VolumeManagerNotifierItf> notifier = gImpl->notifier();
    const int rounds = std::max(20, static_cast<int>(2000 / count));
    std::vector<double> binderNs, rawNs, ratios;
    int64_t binderCpuNs = 0, rawCpuNs = 0;
    ClientSchedTotals clientsBefore;
    for (auto _ : state) {
        const int64_t warmUpStart = nowNs();
        for (int round = 0; round < kMinWarmUpRounds || nowNs() - warmUpStart < kSettleNs;
             ++round) {
            rawSerial(sizes, &request, &reply);
            if (notifier->onEvent(1, round) != 0) state.SkipWithError("event failed");
        }
        clientsBefore = readClientSchedTotals();
        for (int round = 0; round < rounds; ++round) {
            const int64_t rawCpuStart = cpuClockNs(CLOCK_THREAD_CPUTIME_ID);
            const double raw = static_cast<double>(rawSerial(sizes, &request, &reply));
            const int64_t binderCpuStart = cpuClockNs(CLOCK_THREAD_CPUTIME_ID);
            const int64_t start = nowNs();
            if (notifier->onEvent(1, round) != 0) state.SkipWithError("event failed");
            const double binder = static_cast<double>(nowNs() - start);
            const int64_t binderCpuEnd = cpuClockNs(CLOCK_THREAD_CPUTIME_ID);
            rawCpuNs += binderCpuStart - rawCpuStart;
            binderCpuNs += binderCpuEnd - binderCpuStart;
            rawNs.push_back(raw);
            binderNs.push_back(binder);
            ratios.push_back(binder / raw);
        }
    }
    const double ratio = median(ratios);
    const double perClient = median(binderNs) / 1000.0 / static_cast<double>(count);
    const double rawPerClient = median(rawNs) / 1000.0 / static_cast<double>(count);
    state.counters["ratio"] = ratio;
    state.counters["us_per_client"] = perClient;
    state.counters["raw_us_per_client"] = rawPerClient;
    printf("fan-out to %zu clients: %.2fx raw serial; per client %.1f us (raw %.1f us)\n", count,
           ratio, perClient, rawPerClient);
    const ClientSchedTotals clientsAfter = readClientSchedTotals();
    const double measuredEvents = static_cast<double>(count) * rounds;
    printf("fan-out to %zu clients, per client and event: service thread CPU %.1f us (raw %.1f)",
           count, static_cast<double>(binderCpuNs) / 1000.0 / measuredEvents,
           static_cast<double>(rawCpuNs) / 1000.0 / measuredEvents);
    if (clientsBefore.available && clientsAfter.available) {
        printf("; %s", schedLine(clientsBefore.binder, clientsAfter.binder, clientsBefore.main,
                                 clientsAfter.main, measuredEvents)
                               .c_str());
    }
    printf("\n");
    if (count == 8) {
        gPerClientAt8 = perClient;
        gRawPerClientAt8 = rawPerClient;
    }
    if (ratio > 1.15) gAllMet = false;
    gMeasured += fmt("%s%.2fx", gMeasured.empty() ? "" : " / ", ratio);
    if (count == 256) {
        // Like every goal, the per-client cost is judged against raw in the same run: from 8
        // to 256 clients it may grow by at most 15% more than raw's did. Reaching one of 256
        // processes has cost the raw round trip itself up to half as much again as reaching one
        // of 8 in some runs and less in others; either way that is the machine's. A cost that stays
        // flat while raw's falls (the serial round trips getting cheaper per client) is growth all
        // the same.
        const bool flat = gPerClientAt8 > 0 && gRawPerClientAt8 > 0 &&
                          perClient / gPerClientAt8 <= 1.15 * rawPerClient / gRawPerClientAt8;
        printRow("one event to N clients, N = 1 / 8 / 64 / 256 (per client at 8 -> 256)",
                 "<= 1.15x at every N, per-client cost growing no more than raw's",
                 gMeasured + fmt("; %.1f -> %.1f us (raw %.1f -> %.1f us)", gPerClientAt8,
                                 perClient, gRawPerClientAt8, rawPerClient),
                 gAllMet && flat ? "yes" : "no");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--bench-child") == 0) {
        return strcmp(argv[2], "fanout-client") == 0 ? fanOutClient() : 2;
    }
    raiseDescriptorLimit();
    ScratchRegistry registry;
    pinCurrentThread(splitPlacement().caller);  // before the binder threads start
    gImpl = publishService();
    for (int count : {1, 8, 64, 256}) {
        benchmark::RegisterBenchmark("BM_FanOut", BM_FanOut)
                ->Arg(count)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Client& client : gClients) close(client.rawFd);
    for (const Client& client : gClients) reapChild(client.pid);
    return 0;
}
