#pragma once

// A service written by hand on raw sockets, for tests that need the service's side of the wire
// under their control: a forked child of the test listens at a path and plays a script, telling
// the test how far it got with report bytes on a pipe. Raw sockets only in the script: it runs in
// a child of a process that uses binder.

#include <sys/types.h>

#include <functional>
#include <string>

namespace volume::test {

class FakeService {
public:
    // Runs in the child with the listening socket and the report pipe's write end; may return
    // (the child then exits with 0) or _exit with a code of its own.
    using Script = std::function<void(int listener, int report)>;

    FakeService() = default;
    ~FakeService() { stop(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Starts the child, which listens at `path`, reports 'r' and runs `script`. True once it
    // has reported 'r'.
    bool start(const std::string& path, const Script& script);
    // The child's next report byte; 0 when it ended without one.
    char nextReport();
    pid_t pid() const { return mPid; }
    // Kills and reaps the child (nothing when none runs).
    void stop();

private:
    pid_t mPid = -1;
    int mReport = -1;
};

}  // namespace volume::test
