// What one getVolumeCount touches in user space on each side, beside the raw baseline of the same
// bytes: the instructions it executes and the distinct 64-byte data lines, code lines, data pages
// and code pages it touches, from one call to the next. When many processes share a few cores, a
// process that runs again finds most of its own data lines cold, so the lines a call touches are a
// good part of what the calls-per-second rows of scripts/bench.sh measure (README, Benchmarks).
// Unlike those rows these counts are exact and do not drift with the machine's load: a change to
// the call path can be judged by them alone.
//
// Each of the four sides (service, raw server, client, raw client) runs in turn under valgrind's
// lackey tool, which reports every instruction and data access, while its peer runs natively. A
// marker at each call of the side under study (a valgrind client request, which does nothing
// outside valgrind) divides the stream; the marker's own few instructions and lines are in every
// row alike. The first calls are skipped (first touches, lazy binding); the figures are medians
// over the rest. "Own data" are the lines in the program's and its libraries' mapped files: GOT
// slots, vtables, static objects, which each process has privately. Needs valgrind on the PATH;
// not run by scripts/bench.sh, as it measures no time.
//   build/release/bin/CallFootprintBench [calls]     (default 500 measured calls per side)

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <volume/IVolumeManager.h>

#include "support/BenchSupport.h"

using android::sp;
using namespace bench;

namespace {

constexpr int kSkippedCalls = 100;
constexpr int kDefaultCalls = 500;
constexpr const char* kMarker = "@call";

// The calls a side makes so that `measured` intervals between markers follow the skipped ones:
// the interval ending at the first marker after them is dropped too (the file mappings are read
// there), and the last call has no marker after it.
int callsToMake(int measured) {
    return measured + kSkippedCalls + 1;
}

void markCall() {
    VALGRIND_PRINTF("%s\n", kMarker);
}

// ---- the four sides (children of this binary) ----

class MarkedVolumeManager : public BenchVolumeManager {
public:
    int getVolumeCount() override {
        markCall();
        return BenchVolumeManager::getVolumeCount();
    }
};

// One connection, answered on the accepting thread: the loop a raw server thread runs.
[[noreturn]] void rawServeMarked(int listenFd) {
    const WireSizes sizes = getVolumeCountSizes();
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> request(sizes.request), reply(sizes.reply, 1);
    while (fd >= 0 && readFully(fd, request.data(), request.size())) {
        markCall();
        if (!writeFully(fd, reply.data(), reply.size())) break;
    }
    _exit(0);
}

int callMarked(int calls) {
    sp<volume::IVolumeManager> manager = lookUpService();
    for (int i = 0; i < calls; ++i) {
        markCall();
        if (manager->getVolumeCount() != 4) return 1;
    }
    return 0;
}

int rawCallMarked(int calls, const std::string& path) {
    const WireSizes sizes = getVolumeCountSizes();
    const int fd = connectTo(path);
    if (fd < 0) return 1;
    std::vector<uint8_t> request(sizes.request, 2), reply(sizes.reply);
    for (int i = 0; i < calls; ++i) {
        markCall();
        if (!writeFully(fd, request.data(), request.size()) ||
            !readFully(fd, reply.data(), reply.size())) {
            return 1;
        }
    }
    return 0;
}

// ---- reading lackey's stream ----

struct CallCounts {
    int instructions = 0;
    int dataLines = 0;
    int ownDataLines = 0;
    int codeLines = 0;
    int dataPages = 0;
    int codePages = 0;
};

// Address ranges of the files a process has mapped (its program and libraries), sorted.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges fileMappings(pid_t pid) {
    Ranges ranges;
    const std::string path = "/proc/" + std::to_string(pid) + "/maps";
    FILE* maps = fopen(path.c_str(), "r");
    if (maps == nullptr) return ranges;
    char line[4096];
    while (fgets(line, sizeof line, maps) != nullptr) {
        uint64_t start = 0, end = 0;
        char name[4096] = "";
        if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %*s %*s %*s %4095s", &start, &end, name) >=
                    2 &&
            name[0] == '/') {
            ranges.emplace_back(start, end);
        }
    }
    fclose(maps);
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

bool inRanges(const Ranges& ranges, uint64_t address) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(address, UINT64_MAX));
    return it != ranges.begin() && address < std::prev(it)->second;
}

// Splits lackey's output ("I  addr,size" per instruction, " L/S/M addr,size" per data access,
// "**pid** text" for a client request's message) into the intervals between markers. The
// process's file mappings are read once, at the first marker after the skipped calls, while it
// runs. Used by one thread.
class StreamCounter {
public:
    explicit StreamCounter(pid_t pid) : mPid(pid) {}

    void line(const char* text) {
        if (text[0] == '*' && text[1] == '*') {
            if (strstr(text, kMarker) != nullptr) endCall();
            return;
        }
        if (text[0] == 'I' && text[1] == ' ') {
            ++mCurrent.instructions;
            addLines(text + 2, &mCode);
        } else if (text[0] == ' ' && (text[1] == 'L' || text[1] == 'S' || text[1] == 'M')) {
            addLines(text + 2, &mData);
        }
    }

    const std::vector<CallCounts>& calls() const { return mCalls; }

private:
    // "addr,size": the line of its first byte and, for an access across a boundary, of its last.
    static void addLines(const char* text, std::unordered_set<uint64_t>* lines) {
        char* end = nullptr;
        const uint64_t address = strtoull(text, &end, 16);
        const uint64_t size = *end == ',' ? strtoull(end + 1, nullptr, 10) : 1;
        lines->insert(address >> 6);
        if (size > 1) lines->insert((address + size - 1) >> 6);
    }

    void endCall() {
        if (mMarkers++ == kSkippedCalls) mOwnFiles = fileMappings(mPid);
        if (mMarkers > kSkippedCalls + 1) {
            mCurrent.dataLines = static_cast<int>(mData.size());
            mCurrent.codeLines = static_cast<int>(mCode.size());
            std::unordered_set<uint64_t> pages;
            for (uint64_t line : mData) {
                pages.insert(line >> 6);
                if (inRanges(mOwnFiles, line << 6)) ++mCurrent.ownDataLines;
            }
            mCurrent.dataPages = static_cast<int>(pages.size());
            pages.clear();
            for (uint64_t line : mCode) pages.insert(line >> 6);
            mCurrent.codePages = static_cast<int>(pages.size());
            mCalls.push_back(mCurrent);
        }
        mCurrent = CallCounts();
        mData.clear();
        mCode.clear();
    }

    const pid_t mPid;
    int mMarkers = 0;
    Ranges mOwnFiles;
    CallCounts mCurrent;
    std::unordered_set<uint64_t> mData, mCode;
    std::vector<CallCounts> mCalls;
};

// Reads `fd` to its end, a line at a time.
std::vector<CallCounts> countStream(int fd, pid_t pid) {
    StreamCounter counter(pid);
    std::vector<char> buffer(1 << 20);
    size_t held = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data() + held, buffer.size() - held - 1);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\n') continue;
            buffer[i] = '\0';
            counter.line(buffer.data() + start);
            start = i + 1;
        }
        memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
        if (held + 1 >= buffer.size()) held = 0;  // a line longer than the buffer: not lackey's
    }
    close(fd);
    return counter.calls();
}

// ---- running a side under lackey ----

// Starts this binary as child `role` under lackey, with `fds` as descriptors 3, 4 ... and the
// tool's output going to the write end of a pipe whose read end is returned in `*stream`.
pid_t spawnUnderLackey(const std::string& role, const std::vector<std::string>& args,
                       std::vector<int> fds, int* stream) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    const int logFd = 3 + static_cast<int>(fds.size());  // where spawnChildUnder puts it
    fds.push_back(pipeEnds[1]);
    const pid_t pid = spawnChildUnder(
            {"valgrind", "--tool=lackey", "--trace-mem=yes", "--log-fd=" + std::to_string(logFd)},
            role, args, fds);
    close(pipeEnds[1]);
    if (pid < 0) {
        close(pipeEnds[0]);
        return -1;
    }
    *stream = pipeEnds[0];
    return pid;
}

int median(std::vector<int> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void printRowOf(const char* side, const std::vector<CallCounts>& calls) {
    auto medianOf = [&](int CallCounts::*field) {
        std::vector<int> values;
        for (const CallCounts& c : calls) values.push_back(c.*field);
        return median(values);
    };
    printf("| %s | %zu | %d | %d | %d | %d | %d | %d |\n", side, calls.size(),
           medianOf(&CallCounts::instructions), medianOf(&CallCounts::dataLines),
           medianOf(&CallCounts::ownDataLines), medianOf(&CallCounts::codeLines),
           medianOf(&CallCounts::dataPages), medianOf(&CallCounts::codePages));
    fflush(stdout);
}

// The service side under lackey, called by a native client.
std::vector<CallCounts> measureService(int calls) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return {};
    int stream = -1;
    const pid_t service = spawnUnderLackey("marked-serve", {}, {ready[1]}, &stream);
    close(ready[1]);
    if (service < 0) {
        close(ready[0]);
        return {};
    }
    // Read from the start: the tool blocks once the pipe is full, long before the service is up.
    std::vector<CallCounts> counts;
    std::thread reader([&] { counts = countStream(stream, service); });
    char ok = 0;
    const bool published = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    bool served = false;
    if (published) {
        served = reapChild(spawnChild("marked-client", {std::to_string(callsToMake(calls))}, {}));
    }
    killChild(service);
    reader.join();
    return served ? counts : std::vector<CallCounts>();
}

// The raw server under lackey, called by a native raw client.
std::vector<CallCounts> measureRawServer(int calls, const std::string& path) {
    const int listenFd = listenAt(path);
    if (listenFd < 0) return {};
    int stream = -1;
    const pid_t server = spawnUnderLackey("marked-raw-server", {}, {listenFd}, &stream);
    close(listenFd);
    if (server < 0) return {};
    std::vector<CallCounts> counts;
    std::thread reader([&] { counts = countStream(stream, server); });
    const pid_t client =
            spawnChild("marked-raw-client", {std::to_string(callsToMake(calls)), path}, {});
    const bool served = reapChild(client);
    killChild(server);
    reader.join();
    return served ? counts : std::vector<CallCounts>();
}

// A client side under lackey (`role`), calling a native server started by `startServer`.
template <typename StartServer>
std::vector<CallCounts> measureClient(const char* role, std::vector<std::string> args,
                                      StartServer startServer) {
    const pid_t server = startServer();
    if (server < 0) return {};
    int stream = -1;
    const pid_t client = spawnUnderLackey(role, args, {}, &stream);
    if (client < 0) {
        killChild(server);
        return {};
    }
    std::vector<CallCounts> counts = countStream(stream, client);
    const bool called = reapChild(client);
    killChild(server);
    return called ? counts : std::vector<CallCounts>();
}

int childMain(int argc, char** argv) {
    const std::string role = argv[2];
    if (role == "serve") serveForever(3);
    if (role == "raw-server") rawThreadPerConnection(3, getVolumeCountSizes());
    if (role == "marked-serve") serveForever(3, sp<MarkedVolumeManager>::make());
    if (role == "marked-raw-server") rawServeMarked(3);
    if (role == "marked-client" && argc >= 4) return callMarked(atoi(argv[3]));
    if (role == "marked-raw-client" && argc >= 5) return rawCallMarked(atoi(argv[3]), argv[4]);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--bench-child") == 0) return childMain(argc, argv);
    const int calls = argc >= 2 ? std::max(1, atoi(argv[1])) : kDefaultCalls;
    if (system("valgrind --version >/dev/null 2>&1") != 0) {
        fprintf(stderr, "CallFootprintBench: valgrind is not on the PATH\n");
        return 2;
    }
    ScratchRegistry registry;
    const std::string rawPath = registry.dir + "/raw.sock";
    const std::string count = std::to_string(callsToMake(calls));

    printf("What one getVolumeCount touches in user space, per call (medians; valgrind lackey, "
           "first %d calls skipped)\n\n",
           kSkippedCalls);
    printf("| side | calls | instructions | data lines | of them own data | code lines | data "
           "pages | code pages |\n|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    const std::vector<std::pair<const char*, std::vector<CallCounts>>> sides = {
            {"service", measureService(calls)},
            {"raw server", measureRawServer(calls, rawPath)},
            {"client", measureClient("marked-client", {count}, [] { return spawnService(); })},
            {"raw client", measureClient("marked-raw-client", {count, rawPath},
                                         [&] { return spawnRawServer(rawPath); })},
    };
    bool complete = true;
    for (const auto& [side, counts] : sides) {
        if (counts.empty()) {
            fprintf(stderr, "CallFootprintBench: the %s could not be measured\n", side);
            complete = false;
            continue;
        }
        printRowOf(side, counts);
    }
    return complete ? 0 : 1;
}
