#pragma once

// Shared pieces of the benchmark programs: latency samples and histograms, child processes of the
// benchmark binary itself, raw socket helpers, the benchmark's volume service, and the lines that
// scripts/bench.sh gathers into its table.
//
// Every benchmark runs its raw baseline in the same binary, interleaved with the measured path,
// and prints ratios: absolute times drift on shared machines.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String8.h>
#include <volume/IVolumeManager.h>
#include <volume/VolumeItf.h>
#include <volume/VolumeManagerImplItf.h>

namespace bench {

// ---- time ----

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The reading of CPU-time clock `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID or a
// clock from clock_getcpuclockid) in nanoseconds, or -1 when it cannot be read.
inline int64_t cpuClockNs(clockid_t clock) {
    struct timespec now = {};
    if (clock_gettime(clock, &now) != 0) return -1;
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Exact samples, for latencies measured in this process.
struct Samples {
    std::vector<double> values;
    double percentile(double p) const;
};

// Samples of one measure, one set per short run; runs of a measure and of its baseline
// alternate, so the i-th runs of both saw the same load.
struct Runs {
    std::vector<Samples> runs;
    Samples& startRun() { return runs.emplace_back(); }
    // Every sample of every run.
    Samples all() const;
};

// The median over the paired runs of (measured run's percentile p) / (baseline run's
// percentile p): robust against a machine whose speed drifts between runs. NaN when no pair of
// runs was measured, so that no goal counts as met.
double pairedRatio(const Runs& measured, const Runs& baseline, double p);

// A latency histogram with 64 buckets per doubling (about 1.1% wide) from 1 ns to about 17 s,
// small enough to travel through a pipe from a child process.
struct Histogram {
    static constexpr int kPerOctave = 64;
    static constexpr int kBuckets = 34 * kPerOctave;
    uint32_t counts[kBuckets] = {};
    uint64_t total = 0;

    void add(int64_t ns);
    void merge(const Histogram& other);
    // The value (ns) below which a fraction `p` of the samples lie.
    double percentile(double p) const;
};

// ---- placement ----

// Where the two sides of a measured pair run. With BENCH_SPLIT_CORES=1 in the environment (set by
// scripts/bench.sh --cores) and at least two cores in the affinity this process was started
// with, the calling side is pinned to the first of those cores and the answering side to the
// second, for the measured path and its baseline alike: otherwise the scheduler may put one
// pair on one core and the other across two within the same run (a round trip costs two to three
// times as much across cores), and the ratio would measure the placement. Both -1 (nothing
// pinned) otherwise.
struct Placement {
    int caller = -1;
    int answerer = -1;
};
Placement splitPlacement();
// Pins the calling thread, and the threads and children it starts afterwards, to `cpu`; nothing
// when `cpu` < 0.
void pinCurrentThread(int cpu);

// ---- processes ----

// Starts this benchmark binary again as a child: argv = {self, "--bench-child", role, args...}.
// `fds` are passed to the child as descriptors 3, 4, 5 ... in order; every other descriptor of
// this process stays behind (they are all close-on-exec). The child runs on `cpu` alone when it
// is >= 0 (set before exec, so every thread of the child inherits it). Safe in a process with
// threads.
pid_t spawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::vector<int>& fds, int cpu = -1);
// As spawnChild, with the binary run by `launcher` (a program found on the PATH and its own
// arguments, before the binary's path), such as valgrind.
pid_t spawnChildUnder(const std::vector<std::string>& launcher, const std::string& role,
                      const std::vector<std::string>& args, const std::vector<int>& fds,
                      int cpu = -1);
// Waits for the child to end; true when it exited with status 0.
bool reapChild(pid_t pid);
void killChild(pid_t pid);

// Starts the child role "serve" (which runs serveForever) and waits until its service is
// published (on `cpu` alone when >= 0). Its pid, or -1 when it did not get there.
pid_t spawnService(int cpu = -1);
// Starts the child role "raw-server", given a socket listening at `path` as descriptor 3. Its pid,
// or -1.
pid_t spawnRawServer(const std::string& path, int cpu = -1);

// Resident memory (kB) and open descriptors of process `pid`, from /proc.
long residentKb(pid_t pid);
int openDescriptors(pid_t pid);
int threadCount(pid_t pid);

// Makes room for many descriptors (the soft limit raised to the hard one).
void raiseDescriptorLimit();

// A scratch registry directory for binder services, set as BINDER_SOCKET_DIR for this process
// and the children it starts; removed with its contents on destruction. Also ignores SIGPIPE in
// this process and its children, so that a peer gone mid-write gives an error, not a signal.
struct ScratchRegistry {
    ScratchRegistry();
    ~ScratchRegistry();
    std::string dir;
};

// ---- raw sockets ----

bool readFully(int fd, void* buffer, size_t size);
// Works on sockets and pipes; the benchmark programs ignore SIGPIPE (see ScratchRegistry).
bool writeFully(int fd, const void* buffer, size_t size);
// A listening Unix stream socket at `path` (close-on-exec), or -1.
int listenAt(const std::string& path);
// A connected Unix stream socket to `path`, or -1.
int connectTo(const std::string& path);

// The size of a frame on the binder transport: its fixed header and the parcel's bytes.
constexpr size_t kFrameHeaderSize = 48;
inline size_t frameSize(const android::Parcel& parcel) {
    return kFrameHeaderSize + parcel.dataSize();
}

// ---- the benchmark's volume service ----

constexpr const char* kServiceName = "volume.bench";

// The volume every getVolume returns: eight non-empty texts of typical lengths.
android::sp<volume::VolumeItf> sampleVolume();

// A service implementation that allocates nothing per call: a fixed count and one prepared
// volume. Keeps the fan-out notifier it is given. Safe on any thread.
class BenchVolumeManager : public volume::VolumeManagerImplItf {
public:
    BenchVolumeManager();
    int startup() override { return 0; }
    int shutdown() override { return 0; }
    void setNotifier(const android::sp<volume::VolumeManagerNotifierItf>& n) override;
    int getVolumeCount() override { return 4; }
    android::sp<volume::VolumeItf> getVolume(unsigned int) override { return mVolume; }
    android::String8 getServerVersion() override { return mVersion; }
    void dump(const android::Vector<android::String16>&, android::String8&) override {}

    android::sp<volume::VolumeManagerNotifierItf> notifier() const { return mNotifier; }

private:
    android::sp<volume::VolumeItf> mVolume;
    android::String8 mVersion;
    android::sp<volume::VolumeManagerNotifierItf> mNotifier;  // set once, in the stub's constructor
};

// Code of the benchmark's own transaction on its service: replies with the number of heap
// allocations the service process has made so far (int64).
constexpr uint32_t kAllocationCountCode = 0x00ffff00;
// Ends the service process at once (_exit), so that a profiler running it writes its counts.
constexpr uint32_t kExitCode = 0x00ffff01;

// Publishes the benchmark service in this process (and starts its thread pool) with `impl`, or
// a new BenchVolumeManager when null; the returned implementation gives the fan-out notifier.
// Fatal on failure.
android::sp<BenchVolumeManager> publishService(android::sp<BenchVolumeManager> impl = nullptr);
// Runs the service until killed: publishes (as publishService), writes one byte to `readyFd`,
// joins the pool.
[[noreturn]] void serveForever(int readyFd, android::sp<BenchVolumeManager> impl = nullptr);
// The service's proxy, waiting for it to be published.
android::sp<volume::IVolumeManager> lookUpService();

// The request and reply bytes a raw peer exchanges to stand for one call: the same sizes as the
// binder frames of that call.
struct WireSizes {
    size_t request;
    size_t reply;
};
WireSizes getVolumeCountSizes();
WireSizes getVolumeSizes();
WireSizes onEventSizes();

// ---- raw servers (children) ----

// Answers every `sizes.request` bytes read on `fd` with `sizes.reply` bytes until end of stream.
void rawEchoLoop(int fd, WireSizes sizes);
// A thread-per-connection server on the listening socket `listenFd`, for ever.
[[noreturn]] void rawThreadPerConnection(int listenFd, WireSizes sizes);

// ---- results ----

// One row of the benchmark table: printed as
//   ROW|<measure>|<goal>|<measured>|<met: yes/no/->
// and gathered by scripts/bench.sh.
void printRow(const std::string& measure, const std::string& goal, const std::string& measured,
              const char* met);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
