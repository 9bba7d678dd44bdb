// Built as a release build would see the macros: LOG_ALWAYS_FATAL_IF must stay active, the
// debug-only checks and ALOGV must vanish.
#define NDEBUG 1
// The expected tags in the tests below and the "F LogTest:" patterns of the death tests repeat
// this value, so they have to change with it.
#define LOG_TAG "LogTest"

#include <log/log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

using volume::test::LogCapture;
using volume::test::LogRecord;

namespace {

// Runs `body` with standard error sent to a temporary file and returns what was written.
template <typename Body>
std::string captureStderr(Body body) {
    // An array and not a pointer to a literal, because mkstemp overwrites the X characters in
    // place.
    char path[] = "/tmp/logtest-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // With its name gone, the file lives only as long as its descriptors, so nothing stays in /tmp
    // even if `body` ends the process.
    unlink(path);
    // Text still buffered from before belongs to the real standard error; flushed after the dup2
    // it would land in the file. The flush after `body` does the reverse and keeps its text out of
    // the restored stream.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    body();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    // `file` and the redirected descriptor share one offset, which the writes left at the end, so
    // without the rewind the first read would return nothing.
    lseek(file, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(file);
    return text;
}

}  // namespace

TEST(Log, CaptureReceivesPriorityTagAndMessage) {
    LogCapture capture;
    ALOGI("info %d", 1);
    ALOGW("warn %s", "two");
    ALOGE("error %u", 3u);
    ALOGD("debug");
    __android_log_print(ANDROID_LOG_ERROR, "OtherTag", "printed %c", 'x');
    __android_log_write(ANDROID_LOG_WARN, "WriteTag", "written");
    ALOGV("verbose is compiled out in this build");
    // The two checks fire on opposite conditions, LOG_FATAL_IF on true and ALOG_ASSERT on false,
    // so either one would trigger here if it were compiled in.
    LOG_FATAL_IF(true, "debug-only check is compiled out in this build");
    ALOG_ASSERT(false, "debug-only assertion is compiled out in this build");

    struct Expected {
        int priority;
        const char* tag;
        const char* message;
    };
    const Expected expected[] = {
            {ANDROID_LOG_INFO, "LogTest", "info 1"},      {ANDROID_LOG_WARN, "LogTest", "warn two"},
            {ANDROID_LOG_ERROR, "LogTest", "error 3"},    {ANDROID_LOG_DEBUG, "LogTest", "debug"},
            {ANDROID_LOG_ERROR, "OtherTag", "printed x"}, {ANDROID_LOG_WARN, "WriteTag", "written"},
    };
    const std::vector<LogRecord> records = capture.records();
    // This must be an ASSERT: the loop below indexes `expected` by record number and would run
    // past its end if there were extra records.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].priority, expected[i].priority) << i;
        EXPECT_EQ(records[i].tag, expected[i].tag) << i;
        EXPECT_EQ(records[i].message, expected[i].message) << i;
    }
}

TEST(Log, TextIsCutAt1023Bytes) {
    LogCapture capture;
    // The lengths lie on both sides of the limit: 1022 and 1023 arrive whole, 1024 loses one
    // character and 5000 is cut to 1023.
    const size_t lengths[] = {0, 1, 1022, 1023, 1024, 5000};
    for (size_t length : lengths) {
        const std::string text(length, 'x');
        __android_log_print(ANDROID_LOG_INFO, "Cut", "%s", text.c_str());
        __android_log_write(ANDROID_LOG_INFO, "Cut", text.c_str());
    }
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 2 * std::size(lengths));
    for (size_t i = 0; i < records.size(); ++i) {
        // Each length was logged twice, by print and then by write, so records 2k and 2k+1 belong
        // to lengths[k]. Record 9, for example, is the write of lengths[4] = 1024 and must hold
        // 1023 characters.
        const size_t expected = std::min<size_t>(lengths[i / 2], 1023);
        EXPECT_EQ(records[i].message, std::string(expected, 'x')) << "length " << lengths[i / 2];
    }
}

TEST(Log, MinimumPriorityDropsLowerMessages) {
    LogCapture capture;
    // The minimum outlives this test, so the old value is kept and put back before the records are
    // checked, where a failing ASSERT would return early.
    const int32_t previous = __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_WARN);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "Min", "dropped"), 0);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_WARN, "Min", "kept"), 1);
    // SILENT ranks above FATAL, so even a fatal message is dropped. Printing at FATAL priority
    // does not abort by itself.
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_FATAL, "Min", "silenced"), 0);
    __android_log_set_minimum_priority(previous);
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "kept");
}

TEST(Log, DefaultLoggerWritesOneLinePerMessage) {
    // No LogCapture exists here, so the messages go through the default logger to standard error.
    const std::string text = captureStderr([] {
        ALOGV("not in this build");
        __android_log_print(ANDROID_LOG_VERBOSE, "Letters", "v");
        __android_log_print(ANDROID_LOG_DEBUG, "Letters", "d");
        ALOGI("value %d", 42);
        __android_log_print(ANDROID_LOG_WARN, "Letters", "w");
        __android_log_print(ANDROID_LOG_ERROR, "Letters", "e");
        __android_log_print(ANDROID_LOG_FATAL, "Letters", "f");
    });
    // In the pattern " +" means one or more spaces, which lets the process and thread ids be
    // padded to any width. The thread id is this thread's, since captureStderr runs the body on
    // its caller's thread.
    const std::string ids = " +" + std::to_string(getpid()) + " +" +
                            std::to_string(static_cast<long>(syscall(SYS_gettid))) + " ";
    const std::string stamp = "[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
    const char* const lines[] = {"V Letters: v", "D Letters: d", "I LogTest: value 42",
                                 "W Letters: w", "E Letters: e", "F Letters: f"};
    std::string pattern;
    for (const char* line : lines) pattern += stamp + ids + line + "\n";
    // regex_match has to cover the whole text, so an additional line, such as one from ALOGV,
    // fails the test. The extended grammar takes "\n" literally, while grep and egrep would read
    // it as an alternative.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern, std::regex::extended))) << text;
}

// Loggers swapped while other threads log: every message reaches exactly one of them, and the
// thread sanitizer build sees no race.
namespace {
std::atomic<int> sCountedA{0};
std::atomic<int> sCountedB{0};
void countingLoggerA(const __android_log_message*) {
    // Several threads can be in the logger at once, so the count must be atomic.
    sCountedA.fetch_add(1);
}
void countingLoggerB(const __android_log_message*) {
    sCountedB.fetch_add(1);
}
}  // namespace

TEST(Log, LoggerCanBeSwappedWhileOtherThreadsLog) {
    constexpr int kThreads = 3;
    constexpr int kMessages = 5000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> loggers;
    // Installed before the first thread starts, so that no message can go to a logger that does
    // not count.
    __android_log_set_logger(countingLoggerA);
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&] {
            for (int i = 0; i < kMessages; ++i)
                __android_log_write(ANDROID_LOG_INFO, "Race", "racing");
            // Counted down only after the thread's last message, so the swapping below goes on for
            // as long as any thread is still logging.
            running.fetch_sub(1);
        });
    }
    for (bool a = false; running.load() > 0; a = !a) {
        __android_log_set_logger(a ? countingLoggerA : countingLoggerB);
    }
    for (std::thread& t : loggers) t.join();
    __android_log_set_logger(nullptr);
    // A lost message would make the sum smaller than 3 * 5000 = 15000, and one delivered to both
    // loggers would make it larger.
    EXPECT_EQ(sCountedA.load() + sCountedB.load(), kThreads * kMessages);
}

TEST(Log, CaptureCollectsMessagesOfManyThreadsInEachThreadsOrder) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                __android_log_print(ANDROID_LOG_INFO, "Threads", "%d %d", t, i);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // The text waited for is "3 499", the last message of the last thread; the size check below
    // accounts for the other threads.
    ASSERT_TRUE(capture.waitFor(std::to_string(kThreads - 1) + " " + std::to_string(kMessages - 1),
                                std::chrono::seconds(10)));
    // next[t] is the number expected next from thread t. Threads may interleave freely: "2 0", "0
    // 0", "2 1" passes, but "2 1" ahead of "2 0" fails.
    std::vector<int> next(kThreads, 0);
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kMessages));
    for (const LogRecord& r : records) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(r.message.c_str(), "%d %d", &t, &i), 2);
        ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
}

TEST(LogDeathTest, AssertLogsAtFatalWritesToStderrAndAborts) {
    // EXPECT_EXIT runs the statement in a child process, so the abort does not end the test run.
    // The condition text "x>0" is absent from the message when a format is given.
    EXPECT_EXIT(__android_log_assert("x>0", "AssertTag", "value %d is bad", -3),
                testing::KilledBySignal(SIGABRT), " F AssertTag: value -3 is bad\n");
    // With a null format the message is built from the condition text instead.
    EXPECT_EXIT(__android_log_assert("x>0", "AssertTag", nullptr), testing::KilledBySignal(SIGABRT),
                " F AssertTag: Assertion failed: x>0\n");
    // With another logger installed, the message still reaches standard error.
    EXPECT_EXIT(
            {
                __android_log_set_logger(countingLoggerA);
                __android_log_assert("cond", "AssertTag", "to %s", "stderr");
            },
            testing::KilledBySignal(SIGABRT),
            // qemu-user, which runs the 32-bit ARM build, adds its own line after an abort.
            "^to stderr\n(qemu: uncaught target signal [^\n]*\n)?$");
}

TEST(LogDeathTest, AlwaysFatalIfStaysActiveInReleaseBuilds) {
    int calls = 0;
    // ++calls yields 1, so the condition is false and the test goes on; the side effect reveals
    // how often the macro evaluates it.
    LOG_ALWAYS_FATAL_IF(++calls == 0, "never");
    EXPECT_EQ(calls, 1);  // the condition is evaluated exactly once
    EXPECT_EXIT(LOG_ALWAYS_FATAL_IF(calls == 1, "calls=%d", calls),
                testing::KilledBySignal(SIGABRT), " F LogTest: calls=1\n");
    // Without a format the message quotes the condition as spelled in the source, so rewriting
    // this expression also changes the expected text.
    EXPECT_EXIT(LOG_ALWAYS_FATAL_IF(calls > 0), testing::KilledBySignal(SIGABRT),
                " F LogTest: Assertion failed: calls > 0\n");
    EXPECT_EXIT(LOG_ALWAYS_FATAL("fatal %s", "always"), testing::KilledBySignal(SIGABRT),
                " F LogTest: fatal always\n");
}
