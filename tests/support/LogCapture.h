#pragma once

#include <android/log.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace volume::test {

// One message as the logger received it.
struct LogRecord {
    int priority;  // an android_LogPriority
    std::string tag;
    std::string message;
};

// Captures every log message of this process while it exists: installs a capturing logger with
// __android_log_set_logger and lets every priority through; the destructor restores the default
// logger (standard error) and the previous minimum priority. Only one LogCapture may exist at a
// time (a second ends the process). Messages may arrive on any thread; all members are safe to
// call from any thread. A message whose logging races the destructor goes to standard error.
class LogCapture {
public:
    explicit LogCapture(bool echoToStderr = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of the messages captured so far, in arrival order.
    std::vector<LogRecord> records() const;
    // The captured messages whose text contains `needle`.
    std::vector<LogRecord> find(const std::string& needle) const;
    bool contains(const std::string& needle) const { return !find(needle).empty(); }
    // Waits up to `timeout` for a message whose text contains `needle` (one already captured
    // counts) and returns the first such message.
    std::optional<LogRecord> waitFor(const std::string& needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear();

private:
    static void captureMessage(const __android_log_message* message);
    void add(const __android_log_message* message);
    std::optional<LogRecord> findFirstLocked(const std::string& needle) const;

    const bool mEcho;
    int32_t mPreviousMinimum;
    mutable std::mutex mLock;  // guards mRecords
    std::condition_variable mChanged;
    std::vector<LogRecord> mRecords;
};

}  // namespace volume::test
