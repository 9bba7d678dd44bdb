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
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <binder/Binder.h>
#include <log/log.h>
#include <utils/Mutex.h>
#include <utils/String8.h>

#include "rpc/ChannelSource.h"
#include "rpc/Runtime.h"
#include "rpc/ServiceDirectory.h"
#include "rpc/Session.h"
#include "rpc/SocketBackend.h"

namespace android {

namespace {

using rpc::ServiceDirectory;

constexpr auto kGetServiceWait = std::chrono::seconds(5);
constexpr int kRetryMs = 100;

// A service this process published.
struct Published {
    sp<IBinder> binder;
    std::string dir;
    uint64_t inode;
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
    status_t lookupOnce(const std::string& name, sp<IBinder>* out) const EXCLUDES(mLock);
    // Waits up to kRetryMs for a name to appear in `dir`.
    static void waitForNewName(const std::string& dir);
    status_t connect(const std::string& path, uid_t owner, sp<IBinder>* out) const EXCLUDES(mLock);

    const pid_t mPid = getpid();  // the process whose names unpublishAll removes

    mutable Mutex mLock;
    std::map<std::string, Published> mPublished GUARDED_BY(mLock);  // by dir + "/" + name
    // A session is reused only while the name is still the socket it was opened on: a service
    // published again by a new process gets a new session.
    struct KnownSession {
        std::weak_ptr<rpc::Session> session;
        uint64_t inode;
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

uint64_t socketInode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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

status_t ServiceManager::lookupOnce(const std::string& name, sp<IBinder>* out) const {
    const std::string dir = ServiceDirectory::path();
    const std::string path = dir + "/" + name;
    {
        Mutex::Autolock lock(mLock);
        auto published = mPublished.find(path);
        if (published != mPublished.end()) {
            *out = published->second.binder;
            return OK;
        }
        auto session = mSessions.find(path);
        if (session != mSessions.end() && session->second.inode == socketInode(path)) {
            if (std::shared_ptr<rpc::Session> live = session->second.session.lock()) {
                if (sp<IBinder> root = live->rootProxy(); root != nullptr) {
                    *out = root;
                    return OK;
                }
            }
        }
    }
    // The directory is checked as a publisher checks it, and only its owner (or root) may
    // answer in it: another user cannot plant a service where this one looks.
    uid_t owner = 0;
    if (status_t status = ServiceDirectory::checkForLookup(dir, &owner); status != OK) {
        return status;
    }
    return connect(path, owner, out);
}

status_t ServiceManager::connect(const std::string& path, uid_t owner, sp<IBinder>* out) const {
    const uint64_t inode = socketInode(path);
    sp<IBinder> root;
    status_t status;
    std::shared_ptr<rpc::Session> session = rpc::Session::connect(path, owner, &root, &status);
    if (session == nullptr) return status == PERMISSION_DENIED ? status : NAME_NOT_FOUND;
    Mutex::Autolock lock(mLock);
    mSessions[path] = KnownSession{session, inode};
    *out = root;
    return OK;
}

status_t ServiceManager::lookupService(const String16& name16, bool wait,
                                       sp<IBinder>* outService) const {
    *outService = nullptr;
    const std::string name = toName(name16);
    if (!ServiceDirectory::validName(name)) return NAME_NOT_FOUND;
    const auto deadline = std::chrono::steady_clock::now() + kGetServiceWait;
    status_t status;
    // A refused directory or server is final: waiting would not change it.
    while ((status = lookupOnce(name, outService)) == NAME_NOT_FOUND && wait &&
           std::chrono::steady_clock::now() < deadline) {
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
    {
        Mutex::Autolock lock(mLock);
        auto published = mPublished.find(path);
        if (published != mPublished.end()) {
            // Already ours: new connections get the new object; live sessions keep theirs.
            published->second.listener->stop();
            ServiceDirectory::unpublish(dir, name, published->second.inode);
            mPublished.erase(published);
        }
    }
    if (status_t status = ServiceDirectory::ensure(dir); status != OK) return status;
    int fd = -1;
    uint64_t inode = 0;
    if (status_t status = ServiceDirectory::publish(dir, name, &fd, &inode); status != OK) {
        return status;
    }
    auto listener = std::make_shared<rpc::ListenerSource>(fd, service);
    rpc::Runtime::get().watch(listener);
    Mutex::Autolock lock(mLock);
    mPublished[path] = Published{service, dir, inode, listener};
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
        ServiceDirectory::unpublish(published.dir, name, published.inode);
    }
}

}  // namespace

sp<IServiceManager> rpc::socketServiceManager() {
    return sp<IServiceManager>(&instance());
}

}  // namespace android
