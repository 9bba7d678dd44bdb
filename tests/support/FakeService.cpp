#include "FakeService.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace volume::test {

bool FakeService::start(const std::string& path, const Script& script) {
    stop();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    mPid = fork();
    if (mPid == 0) {
        close(report[0]);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 8) != 0 || write(report[1], "r", 1) != 1) {
            _exit(1);
        }
        script(listener, report[1]);
        _exit(0);
    }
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
