// servicemanager: the context manager (handle 0) of a binder device, keeping the names of the
// services published there and speaking the platform's service-manager protocol,
// "android.os.IServiceManager":
//   1 getService(name), 2 checkService(name)  -> int32 0, binder (null when absent), stability
//   3 addService(name, binder, int32 allowIsolated, int32 dumpPriority) -> int32 0
//   4 listServices(int32 dumpPriority)        -> int32 0, int32 count, the names
// A refused request is answered with a status instead of a reply: BAD_VALUE for a bad name or
// binder, ALREADY_EXISTS for a name another live process holds, PERMISSION_DENIED for another
// interface.
//
//   servicemanager [DEVICE]     (default: $BINDER_DEVICE, else /dev/binder)
//
// Prints "servicemanager: ready on DEVICE" once it is the context manager, then serves until
// killed. Single-threaded: it never calls out, so one thread never blocks on anyone.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/android/binder.h>

#include "ServiceRegistry.h"
#include "Wire.h"

namespace servicemanager {
namespace {

// Size of the area into which the driver places incoming transactions. Each one occupies part of
// it until BC_FREE_BUFFER gives that part back.
constexpr size_t kMapSize = 256 * 1024;
// These statuses are negated Linux errno values, sent to the client as they stand.
constexpr int32_t kBadValue = -22;
constexpr int32_t kAlreadyExists = -17;
constexpr int32_t kPermissionDenied = -1;
constexpr int32_t kUnknownTransaction = -74;
// Four characters packed with the first in the highest byte: "_PNG" becomes 0x5f504e47.
constexpr uint32_t kPing = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
constexpr uint32_t kInterface = ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F';
// Both the answer to kInterface and the descriptor that other requests must carry.
const std::u16string kDescriptor = u"android.os.IServiceManager";

// Counts up from 1, giving 1 to 4. These are the codes clients send, so the order must not change.
enum : uint32_t { kGetService = 1, kCheckService, kAddService, kListServices };

// Signal 0 delivers nothing and only tests for the process. A failure other than ESRCH, such as
// EPERM for another user's process, still means that it exists. Zero and negative ids are ruled
// out first because kill would take them as process groups.
bool processAlive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// Commands queued for the driver, written in one go.
class Out {
public:
    void word(uint32_t value) { append(&value, sizeof value); }
    // The argument's bytes follow the code directly, without padding, which is how the driver
    // reads its command stream. T must therefore be exactly the type the command expects.
    template <typename T>
    void command(uint32_t code, const T& arg) {
        word(code);
        append(&arg, sizeof arg);
    }
    // Translates the registry's requests in the order given, which must be kept: a notice is
    // cleared before the reference on its handle is released.
    void registry(const Commands& commands) {
        for (const Command& c : commands) {
            // The handle doubles as the cookie, so a later BR_DEAD_BINDER brings back the handle
            // that died.
            const binder_handle_cookie notice = {c.handle, c.handle};
            switch (c.op) {
                case Command::kAcquire:
                    command(BC_ACQUIRE, c.handle);
                    break;
                case Command::kRequestDeath:
                    command(BC_REQUEST_DEATH_NOTIFICATION, notice);
                    break;
                case Command::kClearDeath:
                    command(BC_CLEAR_DEATH_NOTIFICATION, notice);
                    break;
                case Command::kRelease:
                    command(BC_RELEASE, c.handle);
                    break;
            }
        }
    }
    std::vector<uint8_t> bytes;

private:
    void append(const void* data, size_t len) {
        const uint8_t* begin = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), begin, begin + len);
    }
};

class Server {
public:
    // The registry asks processAlive about the holders of names, which keeps system calls out of
    // the registry itself.
    explicit Server(int fd) : mFd(fd), mRegistry(processAlive) {}

    [[noreturn]] void run() {
        // Only queued here; it reaches the driver with the first ioctl below, ahead of the first
        // read.
        mOut.word(BC_ENTER_LOOPER);
        uint8_t in[4096];
        for (;;) {
            // One call writes the queued commands and then waits for input. Starting from zero
            // each round means that a call that read nothing leaves read_consumed at 0, and
            // handleInput has nothing to do.
            binder_write_read bwr = {};
            bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.bytes.data());
            bwr.write_size = mOut.bytes.size();
            bwr.read_buffer = reinterpret_cast<uintptr_t>(in);
            bwr.read_size = sizeof in;
            const int rc = ioctl(mFd, BINDER_WRITE_READ, &bwr);
            // An interrupted call is not fatal: the consumed counts tell how far it got, and the
            // next round continues from there.
            if (rc != 0 && errno != EINTR && errno != EAGAIN) {
                fprintf(stderr, "servicemanager: %s\n", strerror(errno));
                exit(1);
            }
            // Drops just what the driver took: with 20 bytes queued and 12 consumed, the last 8 go
            // out in the next round.
            mOut.bytes.erase(mOut.bytes.begin(),
                             mOut.bytes.begin() + static_cast<ptrdiff_t>(bwr.write_consumed));
            handleInput(in, bwr.read_consumed);
        }
    }

private:
    // Walks a run of commands, each a 32-bit code followed by a payload whose size depends on the
    // code. Every payload must be taken, even an unused one, or the next code would be read from
    // the wrong place.
    void handleInput(const uint8_t* in, size_t size) {
        size_t pos = 0;
        auto take = [&](void* out, size_t len) {
            // pos never exceeds size, so the subtraction cannot wrap. On short data nothing is
            // copied and pos stays put.
            if (size - pos < len) return false;
            memcpy(out, in + pos, len);
            pos += len;
            return true;
        };
        uint32_t cmd;
        while (take(&cmd, sizeof cmd)) {
            switch (cmd) {
                case BR_INCREFS:
                case BR_ACQUIRE: {
                    // References on our own node (the context manager's): answered, nothing held.
                    binder_ptr_cookie node;
                    if (!take(&node, sizeof node)) return;
                    // The driver expects the same pointer and cookie back, so the node is echoed
                    // unchanged.
                    mOut.command(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, node);
                    break;
                }
                case BR_RELEASE:
                case BR_DECREFS: {
                    binder_ptr_cookie node;
                    if (!take(&node, sizeof node)) return;
                    break;
                }
                case BR_TRANSACTION: {
                    binder_transaction_data tr;
                    if (!take(&tr, sizeof tr)) return;
                    serve(tr);
                    break;
                }
                case BR_REPLY: {
                    binder_transaction_data tr;
                    if (!take(&tr, sizeof tr)) return;
                    mOut.command(BC_FREE_BUFFER, tr.data.ptr.buffer);
                    break;
                }
                case BR_DEAD_BINDER: {
                    binder_uintptr_t cookie;
                    if (!take(&cookie, sizeof cookie)) return;
                    // The notice is acknowledged first; the clear and release commands that follow
                    // from dropping the names are queued behind it.
                    mOut.command(BC_DEAD_BINDER_DONE, cookie);
                    Commands commands;
                    mRegistry.died(static_cast<uint32_t>(cookie), &commands);
                    mOut.registry(commands);
                    break;
                }
                case BR_CLEAR_DEATH_NOTIFICATION_DONE: {
                    binder_uintptr_t cookie;
                    if (!take(&cookie, sizeof cookie)) return;
                    break;
                }
                case BR_ERROR: {
                    int32_t error;
                    if (!take(&error, sizeof error)) return;
                    fprintf(stderr, "servicemanager: driver error %d\n", error);
                    break;
                }
                case BR_NOOP:
                case BR_OK:
                case BR_SPAWN_LOOPER:
                case BR_TRANSACTION_COMPLETE:
                case BR_DEAD_REPLY:
                case BR_FAILED_REPLY:
                case BR_FINISHED:
                    break;
                // The payload size of an unknown command is not known, so the rest of this input
                // cannot be parsed and is dropped.
                default:
                    fprintf(stderr, "servicemanager: unexpected driver command 0x%x\n", cmd);
                    return;
            }
        }
    }

    // Answers one request completely, in the order references, buffer, reply. A non-zero status
    // from handle replaces the reply data, so a half-written reply is not sent.
    void serve(const binder_transaction_data& tr) {
        WireReader request(reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer), tr.data_size,
                           reinterpret_cast<const binder_size_t*>(tr.data.ptr.offsets),
                           tr.offsets_size / sizeof(binder_size_t));
        WireWriter reply;
        Commands commands;
        const int32_t status = handle(tr, request, &reply, &commands);
        // References taken on what the request brought come before its buffer is freed.
        mOut.registry(commands);
        // By now the name and handle have been copied out of the request, and `tr` is a local
        // copy, so nothing below needs the buffer.
        mOut.command(BC_FREE_BUFFER, tr.data.ptr.buffer);
        // A one-way caller waits for no answer. The queued commands stay in mOut and go out with
        // the next write in run.
        if ((tr.flags & TF_ONE_WAY) != 0) return;
        binder_transaction_data answer = {};
        if (status != 0) {
            // The driver is given an address, not the value, so the status sits in a member that
            // outlives this block.
            mStatus = status;
            answer.flags = TF_STATUS_CODE;
            answer.data_size = sizeof mStatus;
            answer.data.ptr.buffer = reinterpret_cast<uintptr_t>(&mStatus);
        } else {
            mReply = reply.data();
            mReplyOffsets = reply.offsets();
            answer.data_size = mReply.size();
            answer.offsets_size = mReplyOffsets.size() * sizeof(binder_size_t);
            answer.data.ptr.buffer = reinterpret_cast<uintptr_t>(mReply.data());
            answer.data.ptr.offsets = reinterpret_cast<uintptr_t>(mReplyOffsets.data());
        }
        mOut.command(BC_REPLY, answer);
        // The reply's bytes must stay where they are until the driver has copied them.
        flush();
    }

    // Writes without reading: read_size stays 0, so no new request can arrive in the middle of
    // serving this one.
    void flush() {
        binder_write_read bwr = {};
        bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.bytes.data());
        bwr.write_size = mOut.bytes.size();
        // write_consumed is kept between calls, so after an interruption the driver resumes behind
        // the commands it already took.
        while (bwr.write_consumed < bwr.write_size) {
            if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0 && errno != EINTR) break;
        }
        mOut.bytes.clear();
    }

    int32_t handle(const binder_transaction_data& tr, WireReader& request, WireWriter* reply,
                   Commands* commands) {
        // Ping and the interface query come before the token check because they are answered
        // without one.
        if (tr.code == kPing) return 0;
        if (tr.code == kInterface) {
            reply->writeString16(kDescriptor);
            return 0;
        }
        std::u16string descriptor;
        if (!request.readInterfaceToken(&descriptor) || descriptor != kDescriptor) {
            return kPermissionDenied;
        }
        switch (tr.code) {
            case kGetService:
            case kCheckService:
                // Both codes get the same immediate answer; getService does not wait for a name to
                // appear.
                return lookup(request, reply, commands);
            case kAddService:
                return add(tr, request, reply, commands);
            case kListServices: {
                int32_t priority = 0;
                if (!request.readInt32(&priority)) return kBadValue;
                // Listing may also drop names whose holders are gone, which is why it is given
                // `commands`.
                const auto names = mRegistry.list(priority, commands);
                reply->writeInt32(0);
                reply->writeInt32(static_cast<int32_t>(names.size()));
                for (const auto& name : names) reply->writeString16(name);
                return 0;
            }
            default:
                return kUnknownTransaction;
        }
    }

    int32_t lookup(WireReader& request, WireWriter* reply, Commands* commands) {
        std::u16string name;
        if (!request.readString16(&name)) return kBadValue;
        // The pointer leads into the registry's own map, so it is used up here, before another
        // call can change the map.
        const ServiceRegistry::Entry* entry = mRegistry.find(name, commands);
        reply->writeInt32(0);
        // An absent name is no error: the client receives status 0, a null binder and stability 0.
        reply->writeHandle(entry != nullptr ? &entry->handle : nullptr,
                           entry != nullptr ? entry->stability : 0);
        return 0;
    }

    int32_t add(const binder_transaction_data& tr, WireReader& request, WireWriter* reply,
                Commands* commands) {
        std::u16string name;
        flat_binder_object object;
        ServiceRegistry::Entry entry = {};
        int32_t allowIsolated = 0;
        // The reads must follow the order on the wire. allowIsolated is read only to get past it
        // to dumpPriority.
        if (!request.readString16(&name) || !request.readBinder(&object, &entry.stability) ||
            !request.readInt32(&allowIsolated) || !request.readInt32(&entry.dumpPriority)) {
            return kBadValue;
        }
        // The driver turns a binder of another process into a handle for the receiver; a null
        // binder does not arrive as a handle and is refused.
        if (object.hdr.type != BINDER_TYPE_HANDLE) return kBadValue;
        entry.handle = object.handle;
        // The driver fills in sender_pid, so the owner does not come from the request's own data.
        entry.owner = tr.sender_pid;
        // A refused name queues no commands, so no reference is kept once the request's buffer is
        // freed.
        switch (mRegistry.add(name, entry, commands)) {
            case ServiceRegistry::AddResult::kBadName:
                return kBadValue;
            case ServiceRegistry::AddResult::kTaken:
                return kAlreadyExists;
            case ServiceRegistry::AddResult::kAdded:
                break;
        }
        reply->writeInt32(0);
        return 0;
    }

    const int mFd;
    ServiceRegistry mRegistry;
    Out mOut;
    int32_t mStatus = 0;
    std::vector<uint8_t> mReply;
    std::vector<binder_size_t> mReplyOffsets;
};

}  // namespace
}  // namespace servicemanager

int main(int argc, char** argv) {
    const char* env = getenv("BINDER_DEVICE");
    // A command-line argument wins over the variable, and an empty variable counts as unset.
    const char* device =
            argc > 1 ? argv[1] : (env != nullptr && env[0] != '\0' ? env : "/dev/binder");
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    binder_version version = {};
    // The tests stop at the first failure, so the ioctl is not tried on a failed open. A driver
    // with another protocol version would lay out its structures differently.
    if (fd < 0 || ioctl(fd, BINDER_VERSION, &version) != 0 ||
        version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
        fprintf(stderr, "servicemanager: cannot use %s: %s\n", device, strerror(errno));
        return 1;
    }
    // The mapping comes first, since requests can arrive as soon as this process is the context
    // manager and need somewhere to go. It is read-only because only the driver writes to it.
    if (mmap(nullptr, servicemanager::kMapSize, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED ||
        ioctl(fd, BINDER_SET_CONTEXT_MGR, 0) != 0) {
        fprintf(stderr, "servicemanager: cannot become the context manager of %s: %s\n", device,
                strerror(errno));
        return 1;
    }
    printf("servicemanager: ready on %s\n", device);
    // Output to a pipe or file is buffered and run does not return, so without this a waiting
    // parent would not see the line.
    fflush(stdout);
    servicemanager::Server(fd).run();
}
