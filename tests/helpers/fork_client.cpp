// A client that forks after its binder threads have started, for the hostile-peer tests.
//
//   fork_client <service-name> hold|use
//
// Looks the rpc_service up, gives it a local object to link a death recipient to, then forks.
//   hold: the child only waits (holding whatever it inherited); the parent prints
//         "child <pid>" and waits to be killed.
//   use:  the child calls the service through the proxy it inherited; the parent waits for it
//         and prints "child status <wait status>" and then each line the child wrote to its
//         standard error as "child said: <line>".
// Prints "FAIL <reason>" when a step fails.

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include "rpc_codes.h"

using namespace android;

namespace {

int fail(const char* why) {
    printf("FAIL %s\n", why);
    fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: fork_client NAME hold|use");
    const std::string mode = argv[2];
    ProcessState::self()->startThreadPool();
    sp<IBinder> service = defaultServiceManager()->getService(String16(argv[1]));
    if (service == nullptr) return fail("no service");
    sp<BBinder> local = sp<BBinder>::make();
    Parcel data, reply;
    data.writeStrongBinder(local);
    if (service->transact(rpc_test::kLinkDeath, data, &reply) != NO_ERROR) return fail("link");
    if (reply.readInt32() != NO_ERROR) return fail("linkToDeath");
    int errPipe[2];
    if (pipe(errPipe) != 0) return fail("pipe");
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        dup2(errPipe[1], STDERR_FILENO);
        close(errPipe[0]);
        if (mode == "use") {
            Parcel request, answer;
            request.writeString8(String8("from the child"));
            service->transact(rpc_test::kEcho, request, &answer);
            _exit(0);
        }
        for (;;) pause();
    }
    close(errPipe[1]);
    if (mode == "hold") {
        printf("child %d\n", child);
        fflush(stdout);
        for (;;) pause();
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child status %d\n", status);
    FILE* said = fdopen(errPipe[0], "r");
    char line[1024];
    while (said != nullptr && fgets(line, sizeof line, said) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        printf("child said: %s\n", line);
    }
    fflush(stdout);
    return 0;
}
