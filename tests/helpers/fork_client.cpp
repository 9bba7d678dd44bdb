// A client that forks after its binder threads have started, for the hostile-peer tests.
//
//   fork_client <service-name> hold|use|exit|drop
//
// Looks the rpc_service up, gives it a local object to link a death recipient to, links a death
// recipient of its own to the service and takes a proxy of another object of the service, then
// forks.
//   hold: the child only waits (holding whatever it inherited); the parent prints
//         "child <pid>" and waits to be killed.
//   use:  the child calls the service through the proxy it inherited.
//   exit: the child returns from main: the static destructors drop the inherited proxies.
//   drop: the child drops the inherited proxies and ends with _exit(0).
// For use, exit and drop the parent waits for the child and prints "child status <wait
// status>" and then each line the child wrote to its standard error as "child said: <line>".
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

class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {}
};

// Set in the child. LeakSanitizer asks __lsan_is_turned_off() when it checks at exit: a forked
// child would report what its parent's threads (which the fork does not copy) had allocated.
bool sInChild = false;

// Inherited by the child; for "exit" the static destructors drop them there.
sp<IBinder> sService;
sp<IBinder> sObject;
sp<Recipient> sRecipient;

}  // namespace

extern "C" int __lsan_is_turned_off() {
    return sInChild ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: fork_client NAME hold|use|exit|drop");
    const std::string mode = argv[2];
    ProcessState::self()->startThreadPool();
    sService = defaultServiceManager()->getService(String16(argv[1]));
    const sp<IBinder>& service = sService;
    if (service == nullptr) return fail("no service");
    sp<BBinder> local = sp<BBinder>::make();
    Parcel data, reply;
    data.writeStrongBinder(local);
    if (service->transact(rpc_test::kLinkDeath, data, &reply) != NO_ERROR) return fail("link");
    if (reply.readInt32() != NO_ERROR) return fail("linkToDeath");
    sRecipient = sp<Recipient>::make();
    if (service->linkToDeath(sRecipient) != NO_ERROR) return fail("own linkToDeath");
    {
        // Scoped: the reply must not hold the proxy past the fork.
        Parcel none, object;
        if (service->transact(rpc_test::kGetServiceObject, none, &object) != NO_ERROR) {
            return fail("service object");
        }
        sObject = object.readStrongBinder();
    }
    if (sObject == nullptr) return fail("no service object");
    int errPipe[2];
    if (pipe(errPipe) != 0) return fail("pipe");
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        sInChild = true;
        dup2(errPipe[1], STDERR_FILENO);
        close(errPipe[0]);
        if (mode == "use") {
            Parcel request, answer;
            request.writeString8(String8("from the child"));
            service->transact(rpc_test::kEcho, request, &answer);
            _exit(0);
        }
        if (mode == "exit") exit(0);
        if (mode == "drop") {
            sObject.clear();
            sService.clear();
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
