// binder-dump NAME [ARGS...]: asks the service published as NAME for its dump, written to this
// program's standard output, with ARGS as the dump arguments.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>
#include <utils/Vector.h>

#include "Registry.h"

using namespace android;

namespace {

// Shared by the help text and the usage error, so both show the same synopsis.
const char kUsage[] = "usage: binder-dump NAME [ARGS...]\n";
const char kHelp[] =
        "\n"
        "Asks the service published as NAME for its dump, written to standard output, with ARGS\n"
        "as the dump arguments.\n"
        "\n"
        "  -h, --help  this text\n"
        "\n"
        "Exit status: 0 success; 1 the service cannot be reached or its dump failed; 2 usage\n"
        "error.\n"
        "\n";

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is checked for help: "binder-dump foo -h" passes -h on to the
    // service.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s%s%s", kUsage, kHelp, volumetools::registryHelp().c_str());
        return 0;
    }
    // The count is tested first, because argv[1] is null when no argument was given.
    if (argc < 2 || argv[1][0] == '\0') {
        fprintf(stderr, "binder-dump: %s\n%s(binder-dump --help for more)\n",
                argc < 2 ? "no service NAME given" : "the service NAME may not be empty", kUsage);
        return 2;
    }
    sp<IBinder> service = defaultServiceManager()->checkService(String16(argv[1]));
    if (service == nullptr) {
        std::string what = std::string("the service \"") + argv[1] + "\"";
        fprintf(stderr, "binder-dump: %s\n",
                volumetools::diagnoseLookup(argv[1], what).message.c_str());
        return 1;
    }
    Vector<String16> args;
    // The arguments start after NAME: "binder-dump foo a b" sends {a, b}.
    for (int i = 2; i < argc; ++i) args.add(String16(argv[i]));
    // The service writes straight to the descriptor, bypassing stdio's buffer, so anything still
    // buffered here would come out after the dump.
    fflush(stdout);
    status_t status = service->dump(STDOUT_FILENO, args);
    // Text written before the failure may already be on standard output, so the exit status is
    // what tells a script that the dump is incomplete.
    if (status != NO_ERROR) {
        fprintf(stderr, "binder-dump: dump of '%s' failed: %s\n", argv[1],
                statusToString(status).c_str());
        return 1;
    }
    return 0;
}
