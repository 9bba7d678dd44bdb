// binder-dump NAME [ARGS...]: asks the service published as NAME for its dump, written to this
// program's standard output, with ARGS as the dump arguments.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>
#include <utils/Vector.h>

using namespace android;

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr, "usage: binder-dump NAME [ARGS...]\n");
        return 2;
    }
    sp<IBinder> service = defaultServiceManager()->checkService(String16(argv[1]));
    if (service == nullptr) {
        fprintf(stderr, "binder-dump: service '%s' not found\n", argv[1]);
        return 1;
    }
    Vector<String16> args;
    for (int i = 2; i < argc; ++i) args.add(String16(argv[i]));
    fflush(stdout);
    status_t status = service->dump(STDOUT_FILENO, args);
    if (status != NO_ERROR) {
        fprintf(stderr, "binder-dump: dump of '%s' failed: %s\n", argv[1],
                statusToString(status).c_str());
        return 1;
    }
    return 0;
}
