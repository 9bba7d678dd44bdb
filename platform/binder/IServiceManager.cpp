// Large-file interfaces on 32-bit targets too: readdir() and stat() otherwise fail with
// EOVERFLOW on 64-bit directory cookies and inode numbers.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <binder/Binder.h>
#include <log/log.h>
#include <utils/Mutex.h>
#include <utils/String8.h>

#include "rpc/ChannelSource.h"
#include "rpc/Limits.h"
#include "rpc/Runtime.h"
#include "rpc/ServiceDirectory.h"
#include "rpc/Session.h"
#include "rpc/SocketBackend.h"

namespace android {

namespace {

using rpc::ServiceDirectory;

constexpr auto kGetServiceWait = std::chrono::seconds(5);
// How long checkService waits for room in a service's full listen backlog (a saturated service
// that is accepting); past it, or past getService's wait, the lookup gives TIMED_OUT.
constexpr auto kCheckServiceBusyWait = std::chrono::milliseconds(250);
constexpr int kRetryMs = 100;

using Clock = std::chrono::steady_clock;

// A service this process published.
struct Published {
    sp<IBinder> binder;
    std::string dir;
    ServiceDirectory::FileId file;
    std::shared_ptr<rpc::ListenerSource> listener;
};

// The registry as seen from this process: services published here (answered locally, as the
// platform's driver hands a process its own objects), and sessions to other processes' services
// reused while their proxy lives. Safe to call from any thread; mLock guards both maps and is
// never held while connecting or calling out.
class ServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override;
    sp<IBinder> checkService(const String16& name) const override;
    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated,
                        int dumpsysFlags) override;
    Vector<String16> listServices(int dumpsysFlags) override;
    status_t lookupService(const String16& name, bool wait, sp<IBinder>* outService) const override;

    void unpublishAll() EXCLUDES(mLock);

protected:
    IBinder* onAsBinder() override { return nullptr; }

private:
    // `deadline` bounds the wait for room in a full listen backlog (TIMED_OUT past it).
    status_t lookupOnce(const std::string& name, Clock::time_point deadline, sp<IBinder>* out) const
            EXCLUDES(mLock);
    // The proxy of a live session opened earlier on `path`'s current socket file, or null.
    sp<IBinder> knownSession(const std::string& path) const EXCLUDES(mLock);
    // Waits up to kRetryMs for a name to appear in `dir`.
    static void waitForNewName(const std::string& dir);
    status_t connect(const std::string& path, uid_t owner, Clock::time_point deadline,
                     sp<IBinder>* out) const EXCLUDES(mLock);

    const pid_t mPid = getpid();  // the process whose names unpublishAll removes

    mutable Mutex mLock;
    std::map<std::string, Published> mPublished GUARDED_BY(mLock);  // by dir + "/" + name
    // A session is reused only while the name is still the socket file it was opened on (a
    // service published again by a new process gets a new session, even when the file system
    // gave the new socket the old one's inode) and while its peer has not hung up.
    struct KnownSession {
        std::weak_ptr<rpc::Session> session;
        ServiceDirectory::FileId file;
    };
    mutable std::map<std::string, KnownSession> mSessions GUARDED_BY(mLock);
};

ServiceManager& instance() {
    // Immortal, like the runtime; published names are removed at exit.
    static sp<ServiceManager>* const sManager = [] {
        // The runtime first: its exit handler then runs after the one registered here.
        rpc::Runtime::get();
        auto* holder = new sp<ServiceManager>(sp<ServiceManager>::make());
        atexit([] { instance().unpublishAll(); });
        return holder;
    }();
    return **sManager;
}

// Serves, with the object they were made to find, the connections queued on a listener whose
// name has just gone to another socket: stopping it would reset them, and their lookups would
// find nothing. None queues there after the rename (a connect finds the socket by its name), so
// the listener can stop once this has emptied its backlog. The listener's own thread may accept
// some of them meanwhile; each connection is taken once.
void serveQueued(const rpc::ListenerSource& listener, const sp<IBinder>& service) {
    for (;;) {
        int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: the backlog is empty (the listening socket does not block)
        }
        auto channel = std::make_shared<rpc::Channel>(fd);
        channel->setWriteTimeout(rpc::Limits::writeTimeout());
        auto source = std::make_shared<rpc::ChannelSource>(std::move(channel), service);
        if (source->admit()) rpc::Runtime::get().watch(std::move(source));
    }
}

std::string toName(const String16& name) {
    return std::string(String8(name).c_str());
}

sp<IBinder> ServiceManager::checkService(const String16& name) const {
    sp<IBinder> binder;
    (void)lookupService(name, false, &binder);
    return binder;
}

sp<IBinder> ServiceManager::getService(const String16& name) const {
    sp<IBinder> binder;
    (void)lookupService(name, true, &binder);
    return binder;
}

sp<IBinder> ServiceManager::knownSession(const std::string& path) const {
    std::shared_ptr<rpc::Session> live;
    {
        Mutex::Autolock lock(mLock);
        auto session = mSessions.find(path);
        if (session == mSessions.end()) return nullptr;
        if (session->second.file != ServiceDirectory::fileId(path)) return nullptr;
        live = session->second.session.lock();
    }
    if (live == nullptr) return nullptr;
    sp<IBinder> root = live->rootProxy();
    // A killed service leaves its socket file as it was: only the session can tell, by a
    // hang-up on its channels (one poll, no round trip). Outside mLock: a session found dead
    // ends here, and its end lets objects go.
    if (root == nullptr || !live->checkAliveNow()) return nullptr;
    return root;
}

status_t ServiceManager::lookupOnce(const std::string& name, Clock::time_point deadline,
                                    sp<IBinder>* out) const {
    const std::string dir = ServiceDirectory::path();
    const std::string path = dir + "/" + name;
    {
        Mutex::Autolock lock(mLock);
        auto published = mPublished.find(path);
        if (published != mPublished.end()) {
            *out = published->second.binder;
            return OK;
        }
    }
    if (sp<IBinder> root = knownSession(path); root != nullptr) {
        *out = root;
        return OK;
    }
    // The directory is checked as a publisher checks it, and only its owner (or root) may
    // answer in it: another user cannot plant a service where this one looks.
    uid_t owner = 0;
    if (status_t status = ServiceDirectory::checkForLookup(dir, &owner); status != OK) {
        return status;
    }
    return connect(path, owner, deadline, out);
}

status_t ServiceManager::connect(const std::string& path, uid_t owner, Clock::time_point deadline,
                                 sp<IBinder>* out) const {
    for (int attempt = 0;; ++attempt) {
        // Before connecting: a file replaced meanwhile then only costs a second session later.
        const ServiceDirectory::FileId file = ServiceDirectory::fileId(path);
        sp<IBinder> root;
        status_t status;
        std::shared_ptr<rpc::Session> session =
                rpc::Session::connect(path, owner, &root, &status, &deadline);
        if (session != nullptr) {
            Mutex::Autolock lock(mLock);
            mSessions[path] = KnownSession{session, file};
            *out = root;
            return OK;
        }
        if (status == PERMISSION_DENIED) return status;
        if (status == WOULD_BLOCK) return TIMED_OUT;
        // A connect that found the socket a publisher was just replacing (it stops listening
        // right after) tries the new one: the name was never missing. Only while the name
        // keeps changing under it, and a few times at most.
        const ServiceDirectory::FileId now = ServiceDirectory::fileId(path);
        if (attempt == 2 || now == file || now == ServiceDirectory::FileId{}) return NAME_NOT_FOUND;
    }
}

status_t ServiceManager::lookupService(const String16& name16, bool wait,
                                       sp<IBinder>* outService) const {
    *outService = nullptr;
    const std::string name = toName(name16);
    if (!ServiceDirectory::validName(name)) return NAME_NOT_FOUND;
    const auto start = Clock::now();
    const auto deadline = start + kGetServiceWait;
    const auto connectDeadline = wait ? deadline : start + kCheckServiceBusyWait;
    status_t status;
    // A refused directory or server is final: waiting would not change it. A service that
    // stayed too busy to accept has used up the wait.
    while ((status = lookupOnce(name, connectDeadline, outService)) == NAME_NOT_FOUND && wait &&
           Clock::now() < deadline) {
        waitForNewName(ServiceDirectory::path());
    }
    return status;
}

// One inotify instance for the whole process, made when a lookup first has to wait and never
// closed: closing one stalls the closing thread for milliseconds (the kernel waits for a grace
// period), which a lookup must not pay. Watching the same directory again reuses its watch.
// Several waiting threads share it: one of them may drain the event another was woken for; that
// one then retries after kRetryMs, as when no event comes.
void ServiceManager::waitForNewName(const std::string& dir) {
    static const int sWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (sWatch >= 0) (void)inotify_add_watch(sWatch, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    // Wakes on a new name in the directory, or retries after a short while (the directory may
    // not exist yet, and a name may be published by a process not yet accepting).
    struct pollfd pfd = {sWatch, POLLIN, 0};
    if (poll(&pfd, sWatch >= 0 ? 1 : 0, kRetryMs) > 0) {
        char events[4096];
        while (read(sWatch, events, sizeof events) > 0) {
        }
    }
}

status_t ServiceManager::addService(const String16& name16, const sp<IBinder>& service,
                                    bool /*allowIsolated*/, int /*dumpsysFlags*/) {
    const std::string name = toName(name16);
    if (service == nullptr || service->localBinder() == nullptr) return BAD_VALUE;
    if (!ServiceDirectory::validName(name)) return BAD_VALUE;
    const std::string dir = ServiceDirectory::path();
    const std::string path = dir + "/" + name;
    // Already ours: the new socket replaces our own file in one step, and the old listener stops
    // only once that has happened; until then lookups reach the old object, and if the name is
    // no longer ours (publish fails), the old listener keeps serving. Live sessions keep theirs.
    std::optional<ServiceDirectory::FileId> ours;
    {
        Mutex::Autolock lock(mLock);
        auto published = mPublished.find(path);
        if (published != mPublished.end()) ours = published->second.file;
    }
    if (status_t status = ServiceDirectory::ensure(dir); status != OK) return status;
    int fd = -1;
    ServiceDirectory::FileId file;
    if (status_t status = ServiceDirectory::publish(dir, name, ours ? &*ours : nullptr, &fd, &file);
        status != OK) {
        return status;
    }
    auto listener = std::make_shared<rpc::ListenerSource>(fd, service);
    rpc::Runtime::get().watch(listener);
    Published previous;
    {
        Mutex::Autolock lock(mLock);
        Published& entry = mPublished[path];
        previous = std::move(entry);
        entry = Published{service, dir, file, listener};
    }
    // Outside mLock; the replaced object goes with `previous`, which may be its last reference.
    if (previous.listener != nullptr) {
        serveQueued(*previous.listener, previous.binder);
        previous.listener->stop();
    }
    return OK;
}

Vector<String16> ServiceManager::listServices(int /*dumpsysFlags*/) {
    Vector<String16> names;
    for (const std::string& name : ServiceDirectory::list(ServiceDirectory::path())) {
        names.add(String16(name.c_str()));
    }
    return names;
}

void ServiceManager::unpublishAll() {
    // A forked child that exits leaves its parent's names alone.
    if (getpid() != mPid) return;
    Mutex::Autolock lock(mLock);
    for (auto& [path, published] : mPublished) {
        std::string name = path.substr(published.dir.size() + 1);
        ServiceDirectory::unpublish(published.dir, name, published.file);
    }
}

}  // namespace

sp<IServiceManager> rpc::socketServiceManager() {
    return sp<IServiceManager>(&instance());
}

}  // namespace android
