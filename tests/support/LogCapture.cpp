/*
 * Diverts the process's log messages into a list that tests can search or wait on. The logger hook
 * is a plain function that is given only the message, so it finds the capture through a global
 * pointer that the constructor sets and the destructor clears. Each message is appended under the
 * capture's own lock, and waiting threads are then woken to search the list again.
 */
#include "LogCapture.h"

#include <stdio.h>
#include <stdlib.h>

namespace volume::test {
namespace {

// The active capture. Lock order: sActiveLock, then the capture's mLock. The logger function
// reads sActive under sActiveLock, so the destructor cannot free a capture that a logging
// thread is still filling.
std::mutex sActiveLock;
LogCapture* sActive = nullptr;

}  // namespace

LogCapture::LogCapture(bool echoToStderr) : mEcho(echoToStderr) {
    {
        std::lock_guard<std::mutex> guard(sActiveLock);
        if (sActive != nullptr) {
            fprintf(stderr, "LogCapture: only one capture may exist at a time\n");
            abort();
        }
        // Set before the logger is installed, so the first diverted message already finds its
        // capture.
        sActive = this;
    }
    mPreviousMinimum = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&LogCapture::captureMessage);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(nullptr);
    __android_log_set_minimum_priority(mPreviousMinimum);
    std::lock_guard<std::mutex> guard(sActiveLock);
    sActive = nullptr;
}

void LogCapture::captureMessage(const __android_log_message* message) {
    std::lock_guard<std::mutex> guard(sActiveLock);
    if (sActive == nullptr) {
        __android_log_stderr_logger(message);
        return;
    }
    sActive->add(message);
}

void LogCapture::add(const __android_log_message* message) {
    if (mEcho) __android_log_stderr_logger(message);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRecords.push_back({message->priority, message->tag ? message->tag : "",
                            message->message ? message->message : ""});
    }
    // mLock is free again here, but captureMessage() holds sActiveLock until add() returns, so the
    // capture cannot be destroyed before the notification is done.
    mChanged.notify_all();
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mRecords;
}

std::vector<LogRecord> LogCapture::find(const std::string& needle) const {
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<LogRecord> found;
    for (const LogRecord& record : mRecords) {
        if (record.message.find(needle) != std::string::npos) found.push_back(record);
    }
    return found;
}

// The caller holds mLock. The mutex is not recursive, so waitFor() could not use find() here.
std::optional<LogRecord> LogCapture::findFirstLocked(const std::string& needle) const {
    for (const LogRecord& record : mRecords) {
        if (record.message.find(needle) != std::string::npos) return record;
    }
    return std::nullopt;
}

std::optional<LogRecord> LogCapture::waitFor(const std::string& needle,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    std::optional<LogRecord> found;
    // The predicate runs before the first sleep and once more at the timeout, so an earlier match
    // returns at once and `found` stays empty only when nothing matched.
    mChanged.wait_for(lock, timeout, [&] {
        found = findFirstLocked(needle);
        return found.has_value();
    });
    return found;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mRecords.clear();
}

}  // namespace volume::test
