/*
 * Gives benchmark programs the two sides of a comparison: binder calls to a fixed volume service,
 * and raw Unix socket exchanges of the same frame sizes. Either side can run in a child, which is
 * this same binary started again with a role name and its descriptors numbered from 3. The
 * registry directory and the ignored SIGPIPE reach children by inheritance, so a ScratchRegistry
 * has to exist before they are spawned. Timings gathered by the caller are reduced here to
 * percentiles and paired ratios, then printed as table rows.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

#include "CountingAllocator.h"

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;

namespace bench {

// ---- time ----

double Samples::percentile(double p) const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Truncates to a sample that was really taken, without interpolating: with 10 samples, p =
    // 0.99 gives 8.91 and so index 8, the second largest. p must lie in 0 to 1, or the index
    // leaves the array.
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

Samples Runs::all() const {
    Samples merged;
    for (const Samples& run : runs) {
        merged.values.insert(merged.values.end(), run.values.begin(), run.values.end());
    }
    return merged;
}

double pairedRatio(const Runs& measured, const Runs& baseline, double p) {
    std::vector<double> ratios;
    for (size_t i = 0; i < measured.runs.size() && i < baseline.runs.size(); ++i) {
        const double base = baseline.runs[i].percentile(p);
        // An empty baseline run has percentile 0, so this test drops the pair instead of dividing
        // by zero.
        if (base > 0) ratios.push_back(measured.runs[i].percentile(p) / base);
    }
    if (ratios.empty()) return NAN;  // nothing measured: compares as no goal met
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    // An even count averages the middle two: 1.1, 1.2, 1.4 and 1.9 give 1.3.
    return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

void Histogram::add(int64_t ns) {
    // The bucket is the base-2 logarithm in 64ths: 1000 ns gives 9.966 * 64 = 637.8, so bucket
    // 637. Readings of 1 or below skip log2, which has no finite value at 0.
    int bucket = ns <= 1 ? 0 : static_cast<int>(log2(static_cast<double>(ns)) * kPerOctave);
    counts[std::min(bucket, kBuckets - 1)]++;
    ++total;
}

void Histogram::merge(const Histogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts[i] += other.counts[i];
    total += other.total;
}

double Histogram::percentile(double p) const {
    if (total == 0) return 0;
    // A zero-based rank: 100 samples at p = 0.99 give 98, so the loop stops in the bucket where
    // the 99th sample is seen.
    const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += counts[i];
        // Answers with the bucket's midpoint on the logarithmic scale, not a recorded value:
        // bucket 637 gives 2^(637.5 / 64), about 997 ns.
        if (seen > rank) return exp2((i + 0.5) / kPerOctave);
    }
    return exp2(static_cast<double>(kBuckets) / kPerOctave);
}

// ---- placement ----

Placement splitPlacement() {
    // Worked out once, on the first call, from the calling thread's affinity. That call must come
    // before pinCurrentThread, since a pinned thread sees a single core and the split would stay
    // off for the whole process. An affinity of cores 2, 5 and 7 gives caller 2 and answerer 5.
    static const Placement placement = [] {
        Placement p;
        const char* split = getenv("BENCH_SPLIT_CORES");
        if (split == nullptr || strcmp(split, "1") != 0) return p;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
        for (int cpu = 0; cpu < CPU_SETSIZE && p.answerer < 0; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            if (p.caller < 0) {
                p.caller = cpu;
            } else {
                p.answerer = cpu;
            }
        }
        if (p.answerer < 0) p.caller = -1;  // one core: nothing to split
        return p;
    }();
    return placement;
}

void pinCurrentThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Pid 0 means the calling thread, not the whole process; threads already running keep their
    // affinity.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        exit(1);
    }
}

// ---- processes ----

pid_t spawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::vector<int>& fds, int cpu) {
    return spawnChildUnder({}, role, args, fds, cpu);
}

pid_t spawnChildUnder(const std::vector<std::string>& launcher, const std::string& role,
                      const std::vector<std::string>& args, const std::vector<int>& fds, int cpu) {
    char self[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return -1;
    self[len] = '\0';
    // A launcher is given the binary's path; run directly, the binary is argv[0] itself.
    std::vector<std::string> strings = launcher;
    strings.push_back(launcher.empty() ? "/proc/self/exe" : self);
    strings.push_back("--bench-child");
    strings.push_back(role);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into strings, which must not change from here on. All allocation is
    // finished before fork, because another thread might hold the heap's lock at that moment and
    // the child would wait on it forever.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    cpu_set_t only;
    CPU_ZERO(&only);
    if (cpu >= 0) CPU_SET(cpu, &only);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child of a process that may have threads: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
    if (cpu >= 0 && sched_setaffinity(0, sizeof only, &only) != 0) _exit(127);
    // Move the descriptors out of the way first so that none is overwritten before it is moved.
    int moved[16];
    const size_t count = std::min(fds.size(), sizeof moved / sizeof moved[0]);
    // With fds {4, 3}, a direct dup2(4, 3) would destroy the second descriptor before its turn.
    // The copies from 1000 up close at exec, whereas dup2 leaves its targets open across it. The
    // descriptor limit must exceed 1000, or fcntl fails and the child exits with 127.
    for (size_t i = 0; i < count; ++i) moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 1000);
    for (size_t i = 0; i < count; ++i) {
        if (moved[i] < 0 || dup2(moved[i], 3 + static_cast<int>(i)) < 0) _exit(127);
    }
    if (launcher.empty()) {
        execv(self, argv.data());
    } else {
        execvp(argv[0], argv.data());
    }
    // Reached only when exec failed; reapChild then reports false.
    _exit(127);
}

pid_t spawnService(int cpu) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t service = spawnChild("serve", {}, {ready[1]}, cpu);
    // The child now holds the only write end, so if it dies before writing its byte, the read
    // below returns 0 instead of blocking forever.
    close(ready[1]);
    char ok;
    const bool published = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (published) return service;
    killChild(service);
    return -1;
}

pid_t spawnRawServer(const std::string& path, int cpu) {
    // The socket listens before the child exists, so clients can connect as soon as this returns
    // and wait in the backlog until the child accepts.
    const int listenFd = listenAt(path);
    if (listenFd < 0) return -1;
    const pid_t server = spawnChild("raw-server", {}, {listenFd}, cpu);
    close(listenFd);
    return server;
}

bool reapChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // Death by a signal also counts as failure, since WIFEXITED is then false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void killChild(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long residentKb(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        // Other lines leave kb at -1, which is also the answer when no line matches, as for a
        // zombie.
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

int threadCount(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    int threads = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    fclose(f);
    return threads;
}

int openDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        // Skips the . and .. entries. When a process asks about itself, the count includes the
        // descriptor that opendir holds.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // An unprivileged process may raise its soft limit this far, and children started later
        // inherit it.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

ScratchRegistry::ScratchRegistry() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char templ[] = "/tmp/volume-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    dir = templ;
    signal(SIGPIPE, SIG_IGN);
    setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
}

ScratchRegistry::~ScratchRegistry() {
    // rmdir only removes an empty directory, so the entries, such as service sockets, go first.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// ---- raw sockets ----

bool readFully(int fd, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        // Zero is end of stream. The caller gets the same false for that, for an error and for a
        // message cut short, and the bytes already read are gone from the stream.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const void* buffer, size_t size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        // A write may take only part of the data, so the loop carries on from the first byte not
        // yet accepted.
        ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {
bool makeAddress(const std::string& path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminator needs a byte too, so with Linux's 108-byte sun_path the longest path is 107.
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

int listenAt(const std::string& path) {
    struct sockaddr_un addr;
    if (!makeAddress(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file left by an earlier listener would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 1024) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectTo(const std::string& path) {
    struct sockaddr_un addr;
    if (!makeAddress(path, &addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- the benchmark's volume service ----

sp<volume::VolumeItf> sampleVolume() {
    String8 name("sda1"), uuid("3A5C-91F2"), label("USB-DISK"), format("vfat");
    String8 access("/storage/usb0"), device("/dev/block/sda1"), mount("/mnt/media_rw/usb0");
    String8 mbr("/dev/block/sda");
    return sp<volume::Volume>::make(name, uuid, label, format, access, device, mount, mbr);
}

BenchVolumeManager::BenchVolumeManager() : mVolume(sampleVolume()), mVersion("bench-1.0") {
    (void)mVolume->getUuid();  // composed once, so that serialising it writes nothing
}

void BenchVolumeManager::setNotifier(const sp<volume::VolumeManagerNotifierItf>& n) {
    mNotifier = n;
}

namespace {

// The stub with one transaction of the benchmark's own: its process's allocation count.
class BenchStub : public volume::BnVolumeManager {
public:
    explicit BenchStub(const sp<volume::VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}
    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t flags) override {
        // The reply is the bare int64 with no status in front, so a caller reads it first.
        if (code == kAllocationCountCode) {
            return reply->writeInt64(static_cast<int64_t>(allocationCount()));
        }
        // Ends the process inside the call, so this transaction gets no reply.
        if (code == kExitCode) _exit(0);
        return BnVolumeManager::onTransact(code, data, reply, flags);
    }
};

}  // namespace

sp<BenchVolumeManager> publishService(sp<BenchVolumeManager> impl) {
    if (impl == nullptr) impl = sp<BenchVolumeManager>::make();
    sp<BenchStub> stub = sp<BenchStub>::make(impl);
    if (android::defaultServiceManager()->addService(String16(kServiceName), stub) !=
        android::NO_ERROR) {
        fprintf(stderr, "cannot publish %s\n", kServiceName);
        exit(1);
    }
    android::ProcessState::self()->startThreadPool();
    return impl;
}

void serveForever(int readyFd, sp<BenchVolumeManager> impl) {
    impl = publishService(std::move(impl));
    char ok = 1;
    // publishService exits the process on failure, so this byte is sent only once the service is
    // registered; otherwise the pipe closes and spawnService reads end of file.
    if (write(readyFd, &ok, 1) != 1) _exit(1);
    close(readyFd);
    android::IPCThreadState::self()->joinThreadPool();
    _exit(0);
}

sp<volume::IVolumeManager> lookUpService() {
    sp<IBinder> binder = android::defaultServiceManager()->getService(String16(kServiceName));
    if (binder == nullptr) {
        fprintf(stderr, "service %s not found\n", kServiceName);
        exit(1);
    }
    return volume::IVolumeManager::asInterface(binder);
}

namespace {
size_t tokenRequestSize(const String16& descriptor, int extraInt32) {
    Parcel p;
    (void)p.writeInterfaceToken(descriptor);
    // Only the parcel's length matters, so zeros serve as the arguments.
    for (int i = 0; i < extraInt32; ++i) (void)p.writeInt32(0);
    return frameSize(p);
}
}  // namespace

WireSizes getVolumeCountSizes() {
    // Two int32 values make 8 bytes, so the reply frame is 48 + 8 = 56 bytes.
    Parcel reply;
    (void)reply.writeInt32(0);
    (void)reply.writeInt32(4);
    return {tokenRequestSize(volume::IVolumeManager::descriptor, 0), frameSize(reply)};
}

WireSizes getVolumeSizes() {
    Parcel reply;
    (void)reply.writeInt32(0);
    sp<volume::VolumeItf> v = sampleVolume();
    volume::serializeVolume(reply, v);
    // The one extra int32 takes the place of getVolume's single argument.
    return {tokenRequestSize(volume::IVolumeManager::descriptor, 1), frameSize(reply)};
}

WireSizes onEventSizes() {
    Parcel reply;
    (void)reply.writeInt32(0);
    // The request has room for two int32 arguments, and the reply frame is 48 + 4 = 52 bytes.
    return {tokenRequestSize(volume::IVolumeManagerNotifier::descriptor, 2), frameSize(reply)};
}

// ---- raw servers ----

void rawEchoLoop(int fd, WireSizes sizes) {
    // Both buffers are made once, so the round trips allocate nothing. The request size must not
    // be zero, as readFully would then succeed without reading; sizes from frameSize are at least
    // 48.
    std::vector<uint8_t> request(sizes.request);
    std::vector<uint8_t> reply(sizes.reply, 1);
    while (readFully(fd, request.data(), request.size())) {
        if (!writeFully(fd, reply.data(), reply.size())) break;
    }
}

void rawThreadPerConnection(int listenFd, WireSizes sizes) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The thread takes fd and sizes by value because it outlives this iteration, and it alone
        // closes fd.
        std::thread([fd, sizes] {
            rawEchoLoop(fd, sizes);
            close(fd);
        }).detach();
    }
}

// ---- results ----

void printRow(const std::string& measure, const std::string& goal, const std::string& measured,
              const char* met) {
    printf("ROW|%s|%s|%s|%s\n", measure.c_str(), goal.c_str(), measured.c_str(), met);
    // Into a pipe stdout is block-buffered; flushing sends the row out at once and keeps it if the
    // program later ends by _exit or a signal.
    fflush(stdout);
}

std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace bench
