// volumectl: the client of the volume manager service; see tools/README.md and --help.

#include <binder/IServiceManager.h>
#include <sys/mman.h>
#include <unistd.h>
#include <volume/IVolumeManager.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Output.h"
#include "Registry.h"
#include "Watch.h"

using android::sp;
using android::String16;

namespace {

constexpr const char* kDefaultServiceName = "volume.manager";

// Exit statuses (documented in --help, the manual and tools/README.md).
constexpr int kOk = 0;
constexpr int kFailed = 1;            // the call failed, or the service died during it
constexpr int kUsage = 2;             // the command line is not understood
constexpr int kNotRunning = 3;        // nothing is published under the name
constexpr int kNotAnswering = 4;      // a socket is published but nothing answers on it
constexpr int kDirectoryRefused = 5;  // the registry directory is not private or not ours
constexpr int kOtherUser = 6;         // the service runs as another user or in another directory

// Kept apart from kHelp because usage() prints this line alone after an error, while printHelp()
// puts it ahead of the longer text.
const char kUsageLine[] = "usage: volumectl [--json] [--service NAME] COMMAND [ARGS...]\n";

// Begins with an indented remark that belongs under kUsageLine, so it has to be printed straight
// after that line.
const char kHelp[] =
        "       (the options may also follow the command, except for dump)\n"
        "\n"
        "Talks to the volume manager service NAME (default \"volume.manager\") found in the\n"
        "service registry directory.\n"
        "\n"
        "commands:\n"
        "  version        the service's version string\n"
        "  count          the number of volumes\n"
        "  list           every volume, one per line\n"
        "  get INDEX      one volume, field by field\n"
        "  watch          the current list, then every event as it comes, until Ctrl-C\n"
        "  startup        ask the service to start watching its devices\n"
        "  shutdown       ask the service to stop watching its devices\n"
        "  dump [ARGS]    the service's dump; \"dump help\" lists its arguments\n"
        "\n"
        "options:\n"
        "  --json          one JSON document per answer (per line for watch), for scripts\n"
        "  --service NAME  talk to the service published as NAME\n"
        "  -h, --help      this text\n"
        "\n"
        "exit status: 0 success; 1 the call failed or the service died; 2 usage error;\n"
        "3 the service is not running; 4 its socket is there but nothing answers;\n"
        "5 the registry directory is refused; 6 the service runs as another user or\n"
        "in another directory\n"
        "\n";

// Filled by parseOptions and only read from then on. For dump, args holds every word after the
// command, even one such as --json; for other commands it holds what was not taken as an option.
struct Options {
    bool json = false;
    std::string service = kDefaultServiceName;
    std::string command;
    std::vector<std::string> args;
};

// Filled by connect(). The binder and the manager reach the same service: the binder is used for
// ping and dump, the manager for the volume calls. The name is kept for messages.
struct Connection {
    std::string name;
    sp<android::IBinder> binder;
    sp<volume::IVolumeManager> manager;
};

// A usage error: the problem, one line of usage, and where the rest is.
int usage(const std::string& problem, const char* usageLine = kUsageLine) {
    fprintf(stderr, "volumectl: %s\n%s(volumectl --help lists every command)\n", problem.c_str(),
            usageLine);
    return kUsage;
}

void printHelp() {
    fputs(kUsageLine, stdout);
    fputs(kHelp, stdout);
    fputs(volumetools::registryHelp().c_str(), stdout);
}

// Takes the value of --service at argv[i]; false (after a usage error) when it is missing or
// empty.
bool takeServiceName(int argc, char** argv, int& i, Options& options, int& status) {
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        status =
                usage(i + 1 >= argc ? "--service needs a NAME" : "--service NAME may not be empty");
        return false;
    }
    // Moves the caller's index onto the value, and the caller's loop then steps past it: in
    // "--service foo list" i goes from 1 to 2 here and to 3 in the loop. A repeated --service
    // overwrites the earlier name.
    options.service = argv[++i];
    return true;
}

// False means that the program should end now with status, which is kOk after --help and kUsage
// after an error. The first loop takes the options before the command, the command is the first
// word without a leading dash, and the second loop sorts the rest.
bool parseOptions(int argc, char** argv, Options& options, int& status) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printHelp();
            status = kOk;
            return false;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--service") {
            if (!takeServiceName(argc, argv, i, options, status)) return false;
        } else {
            status = usage("unknown option \"" + arg + "\"");
            return false;
        }
    }
    if (i == argc) {
        status = usage("no command given");
        return false;
    }
    options.command = argv[i];
    // Options may also follow the command, except for dump, whose arguments are the service's.
    for (++i; i < argc; ++i) {
        std::string arg = argv[i];
        // "volumectl dump --json" sends --json to the service as an argument, while "volumectl
        // --json dump" asks for JSON output.
        if (options.command != "dump" && arg == "--json") {
            options.json = true;
        } else if (options.command != "dump" && arg == "--service") {
            if (!takeServiceName(argc, argv, i, options, status)) return false;
        } else {
            options.args.push_back(arg);
        }
    }
    return true;
}

// A failed transaction looks like a zero result to the proxy; a ping afterwards tells the two
// apart.
int checkAlive(const Connection& connection) {
    // Has to come after the call it vouches for and before the result is printed. kOk is 0, so
    // callers can test the status in an if and go on when the ping succeeds.
    if (connection.binder->pingBinder() == android::OK) return kOk;
    fprintf(stderr, "volumectl: the service \"%s\" died during the call\n",
            connection.name.c_str());
    return kFailed;
}

void printLine(const std::string& text) {
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
}

int runVersion(const Connection& c, const Options& o) {
    std::string version = c.manager->getServerVersion().c_str();
    if (int status = checkAlive(c)) return status;
    printLine(o.json ? "{\"version\":" + volumectl::jsonString(version) + "}" : version);
    return kOk;
}

int runCount(const Connection& c, const Options& o) {
    int count = c.manager->getVolumeCount();
    if (int status = checkAlive(c)) return status;
    printLine(o.json ? "{\"count\":" + std::to_string(count) + "}" : std::to_string(count));
    return kOk;
}

int runList(const Connection& c, const Options& o) {
    // The volumes are collected before anything is printed, and one ping covers the count and the
    // reads, so a failed ping leaves stdout empty instead of holding half a list. A count of zero
    // or less skips the loop.
    int count = c.manager->getVolumeCount();
    std::vector<volumectl::VolumeFields> volumes;
    for (int i = 0; i < count; ++i) {
        volumes.push_back(volumectl::readVolume(c.manager->getVolume(static_cast<unsigned>(i))));
    }
    if (int status = checkAlive(c)) return status;
    if (o.json) {
        std::string out = "{\"count\":" + std::to_string(count) + ",\"volumes\":[";
        for (size_t i = 0; i < volumes.size(); ++i) {
            out += (i ? "," : "") + volumectl::volumeJson(volumes[i]);
        }
        printLine(out + "]}");
        return kOk;
    }
    if (volumes.empty()) {
        printLine("no volumes");
        return kOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < volumes.size(); ++i) {
        rows.push_back(volumectl::volumeTableRow(i, volumes[i]));
    }
    fputs(volumectl::formatTable(volumectl::volumeTableHeader(), rows).c_str(), stdout);
    return kOk;
}

// Accepts digits only, because strtoul by itself would also take leading blanks and a sign: "-1"
// would turn into a huge number. index is meaningful only when the result is true.
bool parseIndex(const std::string& text, unsigned long& index) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    index = strtoul(text.c_str(), nullptr, 10);
    // The upper limit is what fits in 32 bits, so runGet can narrow the index to unsigned without
    // loss: 4294967295 passes and 4294967296 does not.
    return errno == 0 && index <= 0xffffffffUL;
}

const char kGetUsage[] = "usage: volumectl [--json] [--service NAME] get INDEX\n";

// Runs before connect(), so a bad INDEX ends with kUsage even when the service is not running. The
// parsed number is dropped here, and runGet parses the text again.
int checkGetArgs(const Options& o) {
    unsigned long index = 0;
    if (o.args.empty()) return usage("get needs an INDEX, a number from 0", kGetUsage);
    if (o.args.size() > 1) return usage("get takes one INDEX", kGetUsage);
    if (!parseIndex(o.args[0], index)) {
        return usage("\"" + o.args[0] + "\" is not an INDEX (a number from 0)", kGetUsage);
    }
    return kOk;
}

int runGet(const Connection& c, const Options& o) {
    unsigned long index = 0;
    parseIndex(o.args[0], index);  // checked by checkGetArgs before the service was contacted
    int count = c.manager->getVolumeCount();
    // Comes before the range check, since a failed count looks like 0 and would be reported as a
    // bad index.
    if (int status = checkAlive(c)) return status;
    // A negative count is raised to 0 before the cast, because -1 as an unsigned long would let
    // nearly any index through. With a count of 3, indexes 0 to 2 pass.
    if (index >= static_cast<unsigned long>(count < 0 ? 0 : count)) {
        fprintf(stderr, "volumectl: no volume at index %lu: the service has %d\n", index, count);
        return kFailed;
    }
    auto volume = volumectl::readVolume(c.manager->getVolume(static_cast<unsigned>(index)));
    if (int status = checkAlive(c)) return status;
    if (o.json) {
        printLine(volumectl::volumeJson(volume));
    } else {
        fputs(volumectl::formatVolumeDetails(volume).c_str(), stdout);
    }
    return kOk;
}

int runControl(const Connection& c, const Options& o) {
    bool start = o.command == "startup";
    int result = start ? c.manager->startup() : c.manager->shutdown();
    if (int status = checkAlive(c)) return status;
    if (o.json) {
        printLine("{\"result\":" + std::to_string(result) + "}");
    } else if (result == 0) {
        printLine(o.command + ": ok");
    } else {
        // A negative result is read as a negated errno value and gets its text, so -13 adds
        // strerror(13); a positive one is printed as a bare number.
        fprintf(stderr, "volumectl: %s failed: %d%s%s\n", o.command.c_str(), result,
                result < 0 ? " " : "", result < 0 ? strerror(-result) : "");
    }
    return result == 0 ? kOk : kFailed;
}

// The service writes the report into a memory file that travels with the request; it is read
// back once the call returns, so a long report never waits on this process.
int runDump(const Connection& c, const Options& o) {
    int fd = memfd_create("volumectl-dump", MFD_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "volumectl: memfd_create: %s\n", strerror(errno));
        return kFailed;
    }
    android::Vector<String16> args;
    for (const std::string& arg : o.args) args.push_back(String16(arg.c_str()));
    android::status_t status = c.binder->dump(fd, args);
    std::string report;
    char buffer[4096];
    ssize_t size;
    // pread takes its own offset, so the read begins at byte 0 wherever the writer left the shared
    // file position. A report of 5000 bytes can come in as 4096, then 904, and the next read
    // returns 0 and ends the loop.
    for (off_t offset = 0; (size = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += size) {
        report.append(buffer, static_cast<size_t>(size));
    }
    close(fd);
    // dump returns a status of its own, so no ping is needed to tell a failed call from an empty
    // report.
    if (status != android::OK) {
        fprintf(stderr, "volumectl: dump failed: status %d\n", status);
        return kFailed;
    }
    if (o.json) {
        printLine("{\"report\":" + volumectl::jsonString(report) + "}");
    } else {
        fputs(report.c_str(), stdout);
    }
    return kOk;
}

// dump's arguments are the service's to judge.
int acceptAnyArgs(const Options&) {
    return kOk;
}

int exitStatusOf(volumetools::LookupDiagnosis::Kind kind) {
    switch (kind) {
        case volumetools::LookupDiagnosis::kNotRunning:
            return kNotRunning;
        case volumetools::LookupDiagnosis::kNotAnswering:
            return kNotAnswering;
        case volumetools::LookupDiagnosis::kDirectoryRefused:
            return kDirectoryRefused;
        case volumetools::LookupDiagnosis::kOtherUser:
            return kOtherUser;
        case volumetools::LookupDiagnosis::kUnexplained:
            break;
    }
    return kFailed;
}

// On kOk the connection is complete. On failure the caller must not use it, since the binder or
// the manager may be null.
int connect(const Options& options, Connection& connection) {
    connection.name = options.service;
    connection.binder =
            android::defaultServiceManager()->checkService(String16(options.service.c_str()));
    // A binder may be found although its process no longer answers, so it is pinged too. The null
    // test comes first because it guards the call.
    if (connection.binder == nullptr || connection.binder->pingBinder() != android::OK) {
        volumetools::LookupDiagnosis diagnosis = volumetools::diagnoseLookup(
                options.service, "the volume service \"" + options.service + "\"");
        bool notRunning = diagnosis.kind == volumetools::LookupDiagnosis::kNotRunning;
        fprintf(stderr, "volumectl: %s%s\n", diagnosis.message.c_str(),
                notRunning ? "; start volumed first" : "");
        return exitStatusOf(diagnosis.kind);
    }
    connection.manager = volume::IVolumeManager::asInterface(connection.binder);
    return connection.manager == nullptr ? kFailed : kOk;
}

// Finds the command by its exact name, then checks its arguments, connects and runs it, in that
// order. A usage error therefore does not depend on the state of the service.
int run(const Options& options) {
    using Command = int (*)(const Connection&, const Options&);
    using ArgsCheck = int (*)(const Options&);
    struct Entry {
        const char* name;
        Command command;
        ArgsCheck checkArgs;  // nullptr: the command takes no arguments
    };
    static const Entry kCommands[] = {
            {"version", runVersion, nullptr}, {"count", runCount, nullptr},
            {"list", runList, nullptr},       {"get", runGet, checkGetArgs},
            {"startup", runControl, nullptr}, {"shutdown", runControl, nullptr},
            {"dump", runDump, acceptAnyArgs}, {"watch", nullptr, nullptr},
    };
    for (const Entry& entry : kCommands) {
        if (options.command != entry.name) continue;
        // The command line is checked whole before the service is contacted.
        if (entry.checkArgs == nullptr && !options.args.empty()) {
            return usage(options.command + " takes no arguments");
        }
        if (entry.checkArgs != nullptr) {
            if (int status = entry.checkArgs(options)) return status;
        }
        Connection connection;
        if (int status = connect(options, connection)) return status;
        // watch takes other parameters than the Command type allows, so its entry has no function
        // and it is called here by hand.
        if (entry.command == nullptr) {
            return volumectl::watch(connection.binder, connection.manager, options.service,
                                    options.json);
        }
        return entry.command(connection, options);
    }
    return usage("unknown command \"" + options.command + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = kOk;
    if (!parseOptions(argc, argv, options, status)) return status;
    status = run(options);
    // Binder threads may still run (watch started a pool); leave without static destructors.
    fflush(nullptr);
    // _exit does not write out stdio buffers, so the flush has to come before it; otherwise output
    // to a pipe or a file could be lost.
    _exit(status);
}
