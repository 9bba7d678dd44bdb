/*
 * Forks a child that plays the service's side of a socket conversation, and follows its progress
 * through single bytes on a pipe.
 */
#include "FakeService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RawPeer.h"

namespace volume::test {

bool FakeService::start(const std::string& path, const Script& script) {
    stop();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    mPid = fork();
    if (mPid == 0) {
        close(report[0]);
        const int listener = listenRaw(path, 8);
        if (listener < 0 || write(report[1], "r", 1) != 1) _exit(1);
        script(listener, report[1]);
        _exit(0);
    }
    // With the parent's copy of the write end closed, read() sees end of file once the child is
    // gone, so nextReport() returns 0 instead of blocking.
    close(report[1]);
    mReport = report[0];
    return mPid > 0 && nextReport() == 'r';
}

char FakeService::nextReport() {
    char byte = 0;
    return mReport >= 0 && read(mReport, &byte, 1) == 1 ? byte : 0;
}

void FakeService::stop() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
    if (mReport >= 0) close(mReport);
    mReport = -1;
}

}  // namespace volume::test
