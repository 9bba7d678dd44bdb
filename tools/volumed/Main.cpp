// volumed: the reference volume service. Publishes a BnVolumeManager over the machine's block
// devices (or a simulation file) in the service registry; see tools/README.md.

#define LOG_TAG "volumed"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <volume/IVolumeManager.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BlkidProbe.h"
#include "DeviceSource.h"
#include "Publish.h"
#include "Registry.h"
#include "SimulateSource.h"
#include "VolumeService.h"

using android::sp;
using android::String16;

namespace {

constexpr const char* kDefaultServiceName = "volume.manager";
constexpr std::chrono::milliseconds kStopCallbackTimeout{250};

const char kUsageLines[] =
        "usage: volumed [--simulate FILE] [--service NAME] [--no-startup]\n"
        "       volumed --probe PATH...\n";

const char kUsage[] =
        "\n"
        "Publishes the volume manager service NAME (default \"volume.manager\") in the service\n"
        "registry directory and reports volume events to registered clients.\n"
        "\n"
        "  --simulate FILE  take the volumes from FILE instead of the machine's block devices;\n"
        "                   editing FILE attaches and detaches volumes (format: tools/README.md)\n"
        "  --service NAME   publish under NAME\n"
        "  --no-startup     do not start watching until a client calls startup\n"
        "  --probe PATH...  print what libblkid finds on each device or image file, and exit\n"
        "  -h, --help       this text\n"
        "\n"
        "Signals: SIGHUP rescans everything; SIGINT and SIGTERM stop the service.\n"
        "Exit status: 0 stopped by a signal; 1 cannot publish or serve; 2 usage error.\n"
        "\n";

struct Options {
    std::string simulateFile;
    bool simulateFileGiven = false;  // an empty FILE is an error, not device mode
    std::string serviceName = kDefaultServiceName;
    bool startup = true;
    std::vector<std::string> probePaths;
};

// Returns false (after printing why) when the command line is not understood.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--simulate" && hasValue) {
            options.simulateFile = argv[++i];
            options.simulateFileGiven = true;
        } else if (arg == "--service" && hasValue) {
            options.serviceName = argv[++i];
        } else if (arg == "--no-startup") {
            options.startup = false;
        } else if (arg == "--probe" && hasValue) {
            options.probePaths.assign(argv + i + 1, argv + argc);
            return true;
        } else {
            bool needsValue = arg == "--simulate" || arg == "--service" || arg == "--probe";
            fprintf(stderr, "volumed: %s \"%s\"\n%s(volumed --help for more)\n",
                    needsValue ? "a value is missing after" : "unexpected argument", arg.c_str(),
                    kUsageLines);
            return false;
        }
    }
    if (options.simulateFileGiven && options.simulateFile.empty()) {
        fprintf(stderr, "volumed: --simulate needs a file name\n%s", kUsageLines);
        return false;
    }
    if (std::string problem = volumed::serviceNameProblem(options.serviceName); !problem.empty()) {
        fprintf(stderr, "volumed: %s\n%s", problem.c_str(), kUsageLines);
        return false;
    }
    return true;
}

const char* orDash(const std::string& text) {
    return text.empty() ? "-" : text.c_str();
}

int probe(const std::vector<std::string>& paths) {
    int status = 0;
    for (const std::string& path : paths) {
        volumed::ProbeResult result = volumed::probeDevice(path);
        if (!result.opened) {
            fprintf(stderr, "volumed: %s: %s\n", path.c_str(), result.error.c_str());
            status = 1;
            continue;
        }
        printf("%s: format=%s uuid=%s label=%s partition-table=%s\n", path.c_str(),
               orDash(result.format), orDash(result.uuid), orDash(result.label),
               orDash(result.partitionTable));
    }
    return status;
}

// Blocks the signals the main thread waits for, before any thread starts, so that every thread
// inherits the mask and they are only ever received through the returned signalfd.
int blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    ::signal(SIGPIPE, SIG_IGN);  // a dump reader that went away must not end the service
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits for SIGINT or SIGTERM; SIGHUP asks for a rescan.
void serveUntilStopped(int signalFd, volumed::VolumeService& service) {
    for (;;) {
        signalfd_siginfo info;
        ssize_t size = read(signalFd, &info, sizeof info);
        if (size != static_cast<ssize_t>(sizeof info)) {
            if (size < 0 && errno == EINTR) continue;
            ALOGE("signalfd read failed: %s", strerror(errno));
            return;
        }
        if (info.ssi_signo == SIGHUP) {
            ALOGI("SIGHUP: rescanning");
            service.requestRescan();
            continue;
        }
        ALOGI("%s: stopping", strsignal(static_cast<int>(info.ssi_signo)));
        return;
    }
}

std::unique_ptr<volumed::VolumeSource> makeSource(const Options& options) {
    if (!options.simulateFile.empty()) {
        return std::make_unique<volumed::SimulateSource>(options.simulateFile);
    }
    return std::make_unique<volumed::DeviceSource>();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        fputs(kUsageLines, stdout);
        fputs(kUsage, stdout);
        fputs(volumetools::registryHelp().c_str(), stdout);
        return 0;
    }
    if (!parseOptions(argc, argv, options)) return 2;
    if (!options.probePaths.empty()) return probe(options.probePaths);

    int signalFd = blockSignals();
    if (signalFd < 0) {
        fprintf(stderr, "volumed: cannot set up signal handling: %s\n", strerror(errno));
        return 1;
    }
    sp<volumed::VolumeService> service = new volumed::VolumeService(makeSource(options));
    sp<volume::BnVolumeManager> stub = new volume::BnVolumeManager(service);
    android::status_t status = android::defaultServiceManager()->addService(
            String16(options.serviceName.c_str()), stub);
    if (status != android::OK) {
        fprintf(stderr, "volumed: %s\n",
                volumed::explainPublishFailure(options.serviceName, status).c_str());
        return 1;
    }
    android::ProcessState::self()->startThreadPool();
    if (options.startup) {
        int started = service->startup();
        if (started != 0) ALOGW("startup: %s", strerror(-started));
    }
    printf("volumed: serving \"%s\" (%s), %d volumes; SIGINT or SIGTERM stops it\n",
           options.serviceName.c_str(), service->getServerVersion().c_str(),
           service->getVolumeCount());
    fflush(stdout);

    serveUntilStopped(signalFd, *service);
    // An event being delivered may be waiting on a client that does not answer; from here on
    // such a wait ends within kStopCallbackTimeout (the client is dropped as broken), so that
    // stopping takes a bounded time whatever the clients do.
    android::ProcessState::self()->setCallbackTimeout(kStopCallbackTimeout);
    service->stop();
    printf("volumed: stopped\n");
    fflush(nullptr);
    // exit(), not _exit(): the registry's exit handler takes the published name away.
    exit(0);
}
