#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace volume::test {

// A child process started from a program of the build tree, with its standard output captured
// line by line. Owns the process: the destructor kills it (SIGKILL) if it still runs, and reaps it.
// One thread at a time.
class TestProcess {
public:
    // Starts `program` (a name looked up in the build's bin directory, or a path containing '/')
    // with `args`. Extra environment entries ("NAME=value") are added to the inherited ones.
    TestProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv = {});
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return mPid; }

    // Waits up to `timeout` for a line of standard output that contains `needle` and returns it
    // (without the newline). Lines read on the way are kept in lines(). Returns an empty string
    // when the timeout passes or the output ends first.
    std::string waitForLine(const std::string& needle,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every complete line read so far.
    const std::vector<std::string>& lines() const { return mLines; }
    // Reads what is available until the output closes or `timeout` passes; returns all lines.
    const std::vector<std::string>& drain(
            std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends `signal` to the process.
    void kill(int signal);
    // Waits up to `timeout` for the process to end. Returns the wait status as waitpid gives it,
    // or -1 when it is still running after the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

private:
    bool readSome(std::chrono::milliseconds timeout);

    pid_t mPid = -1;
    int mStdout = -1;
    bool mReaped = false;
    int mStatus = 0;
    std::string mPartial;
    std::vector<std::string> mLines;
    size_t mScanned = 0;
};

// True when the tests run over the kernel's binder driver (BINDER_DEVICE names a device), whose
// semantics differ from the socket runtime's in a few places the tests state.
bool overKernelDriver();

// Path of a program of the build tree's bin directory.
std::string binPath(const std::string& program);

// A fresh, private service-registry directory for one test: sets BINDER_SOCKET_DIR for this
// process (children inherit it) and removes the directory afterwards.
class ScopedServiceDir {
public:
    ScopedServiceDir();
    ~ScopedServiceDir();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    std::string mPrevious;
    bool mHadPrevious = false;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value. For conditions
// that cannot be waited on directly (another process's state); never a fixed sleep.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        struct timespec pause = {0, 1000000};  // 1 ms between polls
        nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace volume::test
