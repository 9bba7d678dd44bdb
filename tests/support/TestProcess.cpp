/*
 * Runs a child program with its output on a pipe, and gives a test a private registry directory
 * through the environment. The constructor forks and keeps the read end; readSome turns the bytes
 * into lines, which waitForLine and drain collect until a deadline or the end of the output.
 * Reaping is recorded once, and the signalling paths check that record first. A ScopedServiceDir
 * has to exist before the child is started, because the environment is copied at that point.
 */
#include "TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace volume::test {

std::string binPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return std::string(VOLUME_TEST_BIN_DIR) + "/" + program;
}

TestProcess::TestProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv) {
    std::string path = binPath(program);
    std::vector<std::string> argStrings;
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argStrings, which must not grow or change from here until the
    // exec.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    mPid = fork();
    if (mPid < 0) throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // The copy made by dup2 lacks the close-on-exec flag, so standard output survives the exec
        // while both original pipe ends close.
        dup2(pipeFds[1], STDOUT_FILENO);
        execve(path.c_str(), argv.data(), envp.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", path.c_str(), strerror(errno));
        // Reached only when the exec fails; wait() then returns status 32512, which is exit code
        // 127.
        _exit(127);
    }
    // While the parent held this write end, the pipe would never report its end.
    close(pipeFds[1]);
    mStdout = pipeFds[0];
}

TestProcess::~TestProcess() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!mReaped && mPid > 0) {
        ::kill(mPid, SIGKILL);
        waitpid(mPid, &mStatus, 0);
    }
    if (mStdout >= 0) close(mStdout);
}

// False means timeout, error or end of output; callers tell the end apart by mStdout being -1.
bool TestProcess::readSome(std::chrono::milliseconds timeout) {
    if (mStdout < 0) return false;
    struct pollfd pfd = {mStdout, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(mStdout, buffer, sizeof buffer);
    if (n <= 0) {
        close(mStdout);
        mStdout = -1;
        // A last line without a newline still counts as a line.
        if (!mPartial.empty()) mLines.push_back(mPartial), mPartial.clear();
        return false;
    }
    mPartial.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // One read may hold several lines or part of one: "a\nb\nc" stores "a" and "b" and leaves "c"
    // in mPartial.
    while ((newline = mPartial.find('\n')) != std::string::npos) {
        mLines.push_back(mPartial.substr(0, newline));
        mPartial.erase(0, newline + 1);
    }
    return true;
}

std::string TestProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Scanning comes before the end check, so lines from the final read are still found.
        // mScanned moves past the match, so a later call sees only newer lines.
        for (; mScanned < mLines.size(); ++mScanned) {
            if (mLines[mScanned].find(needle) != std::string::npos) return mLines[mScanned++];
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mStdout < 0) return std::string();
        readSome(left);
    }
}

const std::vector<std::string>& TestProcess::drain(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (mStdout >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        readSome(left);
    }
    return mLines;
}

void TestProcess::kill(int signal) {
    if (!mReaped && mPid > 0) ::kill(mPid, signal);
}

bool TestProcess::running() {
    if (mReaped) return false;
    // waitpid hands over the status only once, so it is kept in mStatus for wait().
    if (waitpid(mPid, &mStatus, WNOHANG) == mPid) mReaped = true;
    return !mReaped;
}

int TestProcess::wait(std::chrono::milliseconds timeout) {
    if (!eventually([&] { return !running(); }, timeout)) return -1;
    return mStatus;
}

bool overKernelDriver() {
    const char* device = getenv("BINDER_DEVICE");
    return device != nullptr && device[0] != '\0';
}

ScopedServiceDir::ScopedServiceDir() {
    // mkdtemp rewrites the X characters in place, so this must be a writable array.
    char templ[] = "/tmp/volume-test-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    mPath = templ;
    if (const char* previous = getenv("BINDER_SOCKET_DIR")) {
        mHadPrevious = true;
        mPrevious = previous;
    }
    setenv("BINDER_SOCKET_DIR", mPath.c_str(), 1);
}

ScopedServiceDir::~ScopedServiceDir() {
    // Restoring the earlier value lets scopes nest, provided they end in reverse order.
    if (mHadPrevious) {
        setenv("BINDER_SOCKET_DIR", mPrevious.c_str(), 1);
    } else {
        unsetenv("BINDER_SOCKET_DIR");
    }
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(mPath, ignored);
}

}  // namespace volume::test
