// The service's dump report: the header, the registry listing for "notifier", the hand-off to
// the implementation for every other argument list, and the platform's dump transaction.

#include <volume/IVolumeManager.h>

#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

#include "DumpReport.h"
#include "FakeVolumeManager.h"
#include "LogCapture.h"
#include "ManagerClients.h"
#include "RecordingNotifier.h"
#include "RunBounded.h"
#include "TestProcess.h"

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;
using android::String8;
using android::Vector;
using volume::test::argsOf;
using volume::test::dumpOf;
using volume::test::readAll;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

namespace volume {
namespace {

const std::string kHeader = "-[volume.VolumeManager]-\n";

// Records its dump calls; answers the rest as FixedVolumeManager does. Dumps may run on binder
// threads while the test reads the record.
class DumpingImpl : public test::FixedVolumeManager {
public:
    void dump(const Vector<String16>& args, String8& out) override {
        std::vector<std::string> list;
        for (size_t i = 0; i < args.size(); ++i) list.push_back(String8(args[i]).c_str());
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(list);
        mSawBefore = out.c_str();
        out.append(mText.c_str());
    }

    // What dump appends.
    void setText(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mText = text;
    }
    // The argument lists of the dump calls so far.
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }
    // What the report held when dump was last called.
    std::string sawBefore() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSawBefore;
    }

private:
    std::mutex mMutex;
    std::vector<std::vector<std::string>> mCalls;
    std::string mText;
    std::string mSawBefore;
};

class DumpTest : public testing::Test {
protected:
    // The report as a direct call writes it.
    std::string dump(const std::vector<std::string>& args) { return dumpOf(mStub, args); }
    // The report as the platform's dump transaction produces it.
    std::string dumpTransaction(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        Parcel data;
        data.writeFileDescriptor(fds[1]);
        data.writeInt32(static_cast<int32_t>(args.size()));
        for (const auto& a : args) data.writeString16(String16(a.c_str()));
        Parcel reply;
        EXPECT_EQ(android::NO_ERROR,
                  sp<IBinder>(mStub)->transact(IBinder::DUMP_TRANSACTION, data, &reply, 0));
        close(fds[1]);
        std::string out = readAll(fds[0]);
        close(fds[0]);
        return out;
    }

    sp<DumpingImpl> mImpl = new DumpingImpl();
    sp<BnVolumeManager> mStub = new BnVolumeManager(mImpl);
};

TEST_F(DumpTest, HeaderThenWhatTheImplementationAppends) {
    EXPECT_EQ(25u, kHeader.size());
    mImpl->setText("volumes: 2\nstate: up\n");
    EXPECT_EQ(kHeader + "volumes: 2\nstate: up\n", dump({}));
    EXPECT_EQ(kHeader, mImpl->sawBefore()) << "the implementation appends to the header";
    mImpl->setText("");
    EXPECT_EQ(kHeader, dump({}));
    EXPECT_EQ(2u, mImpl->calls().size());
}

TEST_F(DumpTest, EveryOtherArgumentListGoesToTheImplementationWhole) {
    mImpl->setText("impl\n");
    const std::vector<std::vector<std::string>> lists = {
            {"Notifier"}, {"notifierX"},           {"notifie"},
            {""},         {"volumes", "notifier"}, {"NOTIFIER", "a"}};
    for (const auto& args : lists) {
        SCOPED_TRACE(args[0]);
        mImpl->clearCalls();
        EXPECT_EQ(kHeader + "impl\n", dump(args));
        ASSERT_EQ(1u, mImpl->calls().size());
        EXPECT_EQ(args, mImpl->calls()[0]);
    }
}

TEST_F(DumpTest, NotifierListsTheEmptyRegistryWithoutTheImplementation) {
    mImpl->setText("must not appear\n");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"notifier"}, {"notifier", "x", "y"}}) {
        EXPECT_EQ(kHeader + "notifier size[0]\n", dump(args));
    }
    EXPECT_TRUE(mImpl->calls().empty());
}

TEST_F(DumpTest, NotifierListsARegistrationWithItsWholeWrapperAddress) {
    sp<IBinder> binder = new BnVolumeManagerNotifier(new test::CountingNotifier());
    ASSERT_EQ(0, mStub->addNotifier(binder));
    const std::string report = dump({"notifier"});
    std::smatch match;
    const std::regex layout(
            "-\\[volume\\.VolumeManager\\]-\nnotifier size\\[1\\]\n"
            "notifier\\[0x([0-9a-f]+)\\] pid\\[([0-9]+)\\] \n");
    ASSERT_TRUE(std::regex_match(report, match, layout)) << report;
    EXPECT_EQ(std::to_string(getpid()), match[2].str());
    const std::string digits = match[1].str();
    if (sizeof(void*) == 4) {
        EXPECT_EQ(8u, digits.size());
    } else {
        EXPECT_GE(digits.size(), 8u);
        // Heap objects lie above 4 GiB on this kind of machine: a 32-bit cut would show here.
        EXPECT_GT(std::stoull(digits, nullptr, 16), 0xffffffffull) << digits;
        if (digits.size() > 8) {
            EXPECT_NE('0', digits[0]) << "no padding beyond 8 digits";
        }
    }
    EXPECT_EQ(report, dump({"notifier", "more"})) << "further arguments change nothing";
    ASSERT_EQ(0, mStub->removeNotifier(binder));
}

TEST_F(DumpTest, DumpTransactionGivesTheSameReport) {
    mImpl->setText("impl text\n");
    EXPECT_EQ(kHeader + "impl text\n", dumpTransaction({}));
    EXPECT_EQ(kHeader + "notifier size[0]\n", dumpTransaction({"notifier"}));
    EXPECT_EQ(kHeader + "impl text\n", dumpTransaction({"notifierX"}));
    ASSERT_EQ(2u, mImpl->calls().size());
    EXPECT_EQ(std::vector<std::string>{"notifierX"}, mImpl->calls()[1]);
}

TEST_F(DumpTest, ReturnsNoErrorWhateverTheDescriptorDoes) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[1]);
    EXPECT_EQ(android::NO_ERROR, mStub->dump(fds[1], argsOf({})));            // closed
    EXPECT_EQ(android::NO_ERROR, mStub->dump(fds[0], argsOf({"notifier"})));  // read end
    EXPECT_EQ(android::NO_ERROR, mStub->dump(-1, argsOf({})));
    close(fds[0]);
}

// The requester's descriptor may have lost its reader. Writing to it must not raise SIGPIPE, whose
// default action ends the process, whether the thread blocks SIGPIPE or not.
TEST_F(DumpTest, WriteToADescriptorWithoutReaderRaisesNoSigpipe) {
    struct Case {
        const char* name;
        int (*make)(int ends[2]);
    };
    const Case cases[] = {
            {"pipe", [](int ends[2]) { return pipe(ends); }},
            {"socket", [](int ends[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
                {
                    signal(SIGPIPE, SIG_DFL);
                    sigset_t pipeOnly;
                    sigemptyset(&pipeOnly);
                    sigaddset(&pipeOnly, SIGPIPE);
                    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
                    int ends[2];
                    if (c.make(ends) != 0) _exit(2);
                    close(ends[0]);
                    if (mStub->dump(ends[1], argsOf({})) != android::NO_ERROR) _exit(3);
                    sigset_t pending;
                    sigpending(&pending);
                    _exit(sigismember(&pending, SIGPIPE) ? 4 : 0);
                },
                testing::ExitedWithCode(0), "");
    }
}

// A requester that never reads: the write gives up at its deadline, and the descriptor's own
// flags are as they were (its file status is the requester's).
TEST_F(DumpTest, WriteToAFullPipeGivesUpAtItsDeadline) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    ASSERT_EQ(0, fcntl(ends[1], F_SETFL, O_NONBLOCK));
    char block[4096] = {};
    while (write(ends[1], block, sizeof block) > 0) {
    }
    ASSERT_EQ(0, fcntl(ends[1], F_SETFL, 0));
    test::runBounded([&] { EXPECT_EQ(android::NO_ERROR, mStub->dump(ends[1], argsOf({}))); },
                     std::chrono::milliseconds(BnVolumeManager::kDumpWriteDeadlineMs * 5));
    EXPECT_EQ(0, fcntl(ends[1], F_GETFL) & O_NONBLOCK);
    close(ends[0]);
    close(ends[1]);
}

// How long the tests below give a dump that must return by its deadline: far beyond it, so that
// only a dump that waits without end misses it.
constexpr std::chrono::milliseconds kDumpReturnBound(BnVolumeManager::kDumpWriteDeadlineMs * 10);

// Whether `condition` holds within `bound`, asking over and over.
template <typename Condition>
bool holdsWithin(Condition condition, std::chrono::milliseconds bound = kDumpReturnBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A requester's pipe, an anonymous one or a FIFO, full but for one page: the next page a dump
// writes fills it. Its write end, the descriptor the dumps get, is blocking as the requester
// opened it; the test reads the other end without blocking and reads only when told.
class RequesterPipe {
public:
    enum class Kind { kPipe, kFifo };

    explicit RequesterPipe(Kind kind) {
        if (kind == Kind::kPipe) {
            int ends[2];
            EXPECT_EQ(0, pipe(ends));
            mRead = ends[0];
            mWrite = ends[1];
        } else {
            char dir[] = "/tmp/dump-fifo-XXXXXX";
            EXPECT_NE(nullptr, mkdtemp(dir));
            mFifo = std::string(dir) + "/fifo";
            EXPECT_EQ(0, mkfifo(mFifo.c_str(), 0600));
            mRead = open(mFifo.c_str(), O_RDONLY | O_NONBLOCK);
            mWrite = open(mFifo.c_str(), O_WRONLY);
        }
        EXPECT_EQ(0, fcntl(mRead, F_SETFL, O_NONBLOCK));  // the test's end, not the requester's
        mFlags = fcntl(mWrite, F_GETFL);
        EXPECT_EQ(0, fcntl(mWrite, F_SETFL, mFlags | O_NONBLOCK));
        const std::string page(pageSize(), '-');
        while (write(mWrite, page.data(), page.size()) > 0) {
        }
        EXPECT_EQ(0, fcntl(mWrite, F_SETFL, mFlags));
        EXPECT_TRUE(full());
        EXPECT_EQ(static_cast<ssize_t>(pageSize()), readSome(pageSize()));
    }
    ~RequesterPipe() {
        close(mRead);
        close(mWrite);
        if (mFifo.empty()) return;
        unlink(mFifo.c_str());
        rmdir(mFifo.substr(0, mFifo.rfind('/')).c_str());
    }

    // A pipe buffer holds at most a page: reading a page from a full pipe frees a buffer.
    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    int writeEnd() const { return mWrite; }
    // The write end's file status flags as the requester opened it.
    int requesterFlags() const { return mFlags; }
    // Whether the pipe has no room for another buffer (what a writer's poll waits on).
    bool full() const {
        struct pollfd pfd = {mWrite, POLLOUT, 0};
        return poll(&pfd, 1, 0) == 0;
    }
    // Waits until the writers have filled the pipe, then reads one page, which makes room for one
    // buffer more. Whether the pipe filled within the bound.
    bool readAPageOnceFull() {
        if (!holdsWithin([this] { return full(); })) return false;
        return readSome(pageSize()) > 0;
    }
    // Reads whatever the pipe holds now.
    void drain() {
        while (readSome(1 << 16) > 0) {
        }
    }

private:
    ssize_t readSome(size_t length) {
        std::string buffer(length, '\0');
        return read(mRead, &buffer[0], length);
    }

    int mRead = -1;
    int mWrite = -1;
    int mFlags = 0;
    std::string mFifo;
};

// A dump into a requester's pipe on a thread of its own. A dump stuck in a blocking write returns
// only once its reader reads, so whatever the test asserted the destructor reads the pipe until
// the dump has returned, and then joins it.
class BackgroundDump {
public:
    BackgroundDump(const sp<BnVolumeManager>& stub, RequesterPipe& pipe) : mPipe(pipe) {
        mThread = std::thread([this, stub] {
            const android::status_t status = stub->dump(mPipe.writeEnd(), argsOf({}));
            std::lock_guard<std::mutex> lock(mMutex);
            mStatus = status;
            mReturned = true;
            mDone.notify_all();
        });
    }
    ~BackgroundDump() {
        while (!returnsWithin(std::chrono::milliseconds(10))) mPipe.drain();
        mThread.join();
    }
    BackgroundDump(const BackgroundDump&) = delete;
    BackgroundDump& operator=(const BackgroundDump&) = delete;

    // Whether dump has returned NO_ERROR within `bound`.
    bool returnsWithin(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mDone.wait_for(lock, bound, [this] { return mReturned; }) &&
               mStatus == android::NO_ERROR;
    }

private:
    RequesterPipe& mPipe;
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mReturned = false;
    android::status_t mStatus = android::UNKNOWN_ERROR;
    std::thread mThread;
};

// A requester thread that clears O_NONBLOCK on `fd` over and over, until destroyed.
class BlockingEnforcer {
public:
    explicit BlockingEnforcer(int fd)
        : mThread([this, fd] {
              while (!mStop.load()) {
                  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                  mRounds.fetch_add(1);
              }
          }) {}
    ~BlockingEnforcer() {
        mStop.store(true);
        mThread.join();
    }
    // Whether it has cleared the flag at least once within the bound.
    bool hasCleared() {
        return holdsWithin([this] { return mRounds.load() > 0; });
    }

private:
    std::atomic<bool> mStop{false};
    std::atomic<long> mRounds{0};
    std::thread mThread;
};

// The requester shares the descriptor's file status flags with the dump. Whatever it does with
// them while a dump waits for room, the dump returns by its deadline and leaves the flags as the
// requester set them.
TEST_F(DumpTest, WhatTheRequesterDoesWithItsFlagsNeitherStretchesTheDeadlineNorIsUndone) {
    struct Case {
        const char* name;
        RequesterPipe::Kind kind;
        bool enforcesBlocking;  // clears O_NONBLOCK over and over, and reads a page meanwhile
        int setsFlags;          // status flags it adds meanwhile
    };
    const Case cases[] = {
            {"clears O_NONBLOCK over and over", RequesterPipe::Kind::kPipe, true, 0},
            {"clears O_NONBLOCK over and over on a FIFO", RequesterPipe::Kind::kFifo, true, 0},
            {"sets O_NONBLOCK itself", RequesterPipe::Kind::kPipe, false, O_NONBLOCK},
            {"sets O_APPEND on a FIFO", RequesterPipe::Kind::kFifo, false, O_APPEND},
    };
    mImpl->setText(std::string(1 << 20, 'x'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequesterPipe pipe(c.kind);
        BackgroundDump dumping(mStub, pipe);
        ASSERT_TRUE(holdsWithin([&] { return pipe.full(); })) << "the dump wrote its first page";
        const int flags = pipe.requesterFlags() | c.setsFlags;
        if (c.setsFlags != 0) {
            ASSERT_EQ(0, fcntl(pipe.writeEnd(), F_SETFL, flags));
        }
        std::unique_ptr<BlockingEnforcer> enforcer;
        if (c.enforcesBlocking) {
            enforcer = std::make_unique<BlockingEnforcer>(pipe.writeEnd());
            ASSERT_TRUE(enforcer->hasCleared());
            // Room for a page, far less than the dump has left: a blocking write would take it
            // and then wait for the reader, who reads no more.
            ASSERT_TRUE(pipe.readAPageOnceFull());
        }
        EXPECT_TRUE(dumping.returnsWithin(kDumpReturnBound)) << "still writing";
        enforcer.reset();
        EXPECT_EQ(flags, fcntl(pipe.writeEnd(), F_GETFL));
    }
}

// Two dumps into one pipe: the first ends its report while the second still waits for room. The
// second gives up at its own deadline all the same.
TEST_F(DumpTest, ADumpSharingThePipeWithOneThatEndsFirstStillGivesUpAtItsDeadline) {
    RequesterPipe pipe(RequesterPipe::Kind::kPipe);
    // A page of the first report fills the pipe; the rest takes one buffer more.
    mImpl->setText(std::string(RequesterPipe::pageSize() + 100, 'a'));
    BackgroundDump first(mStub, pipe);
    ASSERT_TRUE(holdsWithin([&] { return pipe.full(); })) << "the first dump wrote a page";
    mImpl->setText(std::string(4 << 20, 'b'));
    BackgroundDump second(mStub, pipe);
    ASSERT_TRUE(holdsWithin([&] { return mImpl->calls().size() == 2; }));
    // Room for one buffer at a time, which either dump may take, until the first report is
    // through; then room for one more, and no reading after that.
    const auto end = std::chrono::steady_clock::now() + kDumpReturnBound;
    while (!first.returnsWithin(std::chrono::milliseconds(0))) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the first dump is still writing";
        ASSERT_TRUE(pipe.readAPageOnceFull());
    }
    ASSERT_TRUE(pipe.readAPageOnceFull());
    EXPECT_TRUE(second.returnsWithin(kDumpReturnBound)) << "still writing";
    EXPECT_EQ(pipe.requesterFlags(), fcntl(pipe.writeEnd(), F_GETFL));
}

// A report larger than the pipe holds reaches a reader that keeps reading, whole.
TEST_F(DumpTest, ReportLargerThanThePipeArrivesWhole) {
    const std::string text(1 << 20, 'x');
    mImpl->setText(text);
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    std::string out;
    std::thread reader([&] { out = readAll(ends[0]); });
    EXPECT_EQ(android::NO_ERROR, mStub->dump(ends[1], argsOf({})));
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(kHeader.size() + text.size(), out.size());
    EXPECT_EQ(kHeader + text, out);
}

// Requests that arrive as transactions from a caller of another user: refused, one log line each,
// and nothing reaches the implementation. (The calling identity is set as the transport sets it
// for a call it serves.)
TEST(AdminCallers, RequestsOfAnotherUserAreRefusedWithOneLogLine) {
    constexpr pid_t kPid = 4321;
    constexpr uid_t kUid = 54321;
    sp<test::FakeVolumeManager> impl = new test::FakeVolumeManager();
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);
    struct Case {
        uint32_t code;
        const char* request;
    };
    const Case cases[] = {{IVolumeManager::STARTUP, "startup"},
                          {IVolumeManager::SHUTDOWN, "shutdown"},
                          {IBinder::DUMP_TRANSACTION, "dump"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int ends[2];
        ASSERT_EQ(0, pipe(ends));
        Parcel data;
        if (c.code == IBinder::DUMP_TRANSACTION) {
            data.writeFileDescriptor(ends[1]);
            data.writeInt32(0);
        } else {
            data.writeInterfaceToken(IVolumeManager::descriptor);
        }
        Parcel reply;
        test::LogCapture log;
        android::IPCThreadState::self()->pushChain(nullptr, nullptr, kPid, kUid);
        const android::status_t status = sp<IBinder>(stub)->transact(c.code, data, &reply, 0);
        android::IPCThreadState::self()->popChain();
        if (c.code == IBinder::DUMP_TRANSACTION) {
            EXPECT_EQ(android::PERMISSION_DENIED, status);
        } else {
            EXPECT_EQ(android::NO_ERROR, status);
            EXPECT_EQ(0, reply.readExceptionCode());
            EXPECT_EQ(android::PERMISSION_DENIED, reply.readInt32());
        }
        const std::string line = std::string(c.request) +
                                 " refused: caller pid 4321 uid 54321 is neither the service's "
                                 "user nor root";
        EXPECT_EQ(1u, log.find(line).size());
        EXPECT_EQ(1u, log.records().size());
        close(ends[1]);
        char byte;
        EXPECT_EQ(0, read(ends[0], &byte, 1));  // the end at once: nothing was written
        close(ends[0]);
    }
    EXPECT_TRUE(impl->calls.empty());

    impl->startupResult = -5;
    android::IPCThreadState::self()->pushChain(nullptr, nullptr, kPid, kUid);
    // A direct call is the service's own, whoever the thread is serving.
    EXPECT_EQ(-5, stub->startup());
    // Opened to anyone, the transaction reaches the implementation too.
    setAdminCallers(AdminCallers::kAnyone);
    Parcel data;
    data.writeInterfaceToken(IVolumeManager::descriptor);
    Parcel reply;
    EXPECT_EQ(android::NO_ERROR,
              sp<IBinder>(stub)->transact(IVolumeManager::STARTUP, data, &reply));
    android::IPCThreadState::self()->popChain();
    setAdminCallers(AdminCallers::kServiceUserOrRoot);
    EXPECT_EQ(0, reply.readExceptionCode());
    EXPECT_EQ(-5, reply.readInt32());
    EXPECT_EQ((std::vector<std::string>{"startup", "startup"}), impl->calls);
}

// The dump of a service in this process as another process asks for it, through the platform's
// dump transaction (the binder-dump tool), while client processes are registered.
class RemoteDumpTest : public DumpTest {
protected:
    static constexpr const char* kName = "volume.test.dump";

    void SetUp() override {
        android::ProcessState::self()->startThreadPool();
        ASSERT_EQ(android::OK,
                  android::defaultServiceManager()->addService(String16(kName), mStub));
        ASSERT_TRUE(mClients.ready());
    }
    std::string binderDump(std::vector<std::string> args) {
        args.insert(args.begin(), kName);
        TestProcess tool("binder-dump", args);
        std::string out;
        for (const auto& line : tool.drain()) out += line + "\n";
        EXPECT_EQ(0, tool.wait());
        return out;
    }
    // Starts `count` clients and registers them in descending pid order; returns their pids in
    // ascending order.
    std::vector<pid_t> registerClients(int count) {
        for (auto& c : mClients.registerInDescendingPidOrder(count)) {
            mRegistered.push_back(std::move(c));
        }
        std::vector<pid_t> pids;
        for (auto& c : mRegistered) pids.push_back(c->pid());
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    ScopedServiceDir mDir;
    test::ManagerClients mClients{kName};
    std::vector<std::unique_ptr<TestProcess>> mRegistered;
};

TEST_F(RemoteDumpTest, NotifierListsRegisteredClientsInAscendingPidOrder) {
    const std::vector<pid_t> pids = registerClients(3);
    const std::string report = binderDump({"notifier"});
    std::string pattern = "-\\[volume\\.VolumeManager\\]-\nnotifier size\\[3\\]\n";
    // The whole address: exactly 8 digits where addresses are 32-bit, at least 8 elsewhere.
    const std::string digits = sizeof(void*) == 4 ? "{8}" : "{8,}";
    for (pid_t pid : pids) {
        pattern += "notifier\\[0x[0-9a-f]" + digits + "\\] pid\\[" + std::to_string(pid) + "\\] \n";
    }
    EXPECT_TRUE(std::regex_match(report, std::regex(pattern))) << report;
    EXPECT_EQ(report, binderDump({"notifier", "extra", "args"}));
    EXPECT_EQ(report, dump({"notifier"})) << "the same as a direct call";
    EXPECT_TRUE(mImpl->calls().empty());
}

TEST_F(RemoteDumpTest, OtherArgumentsReachTheImplementation) {
    registerClients(1);
    mImpl->setText("impl says hello\n");
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {{{}}, {{"Notifier"}}, {{"notifierX"}}, {{"Notifier", "notifier"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        mImpl->clearCalls();
        EXPECT_EQ(kHeader + "impl says hello\n", binderDump(c.args));
        ASSERT_EQ(1u, mImpl->calls().size());
        EXPECT_EQ(c.args, mImpl->calls()[0]);
    }
}

}  // namespace
}  // namespace volume
