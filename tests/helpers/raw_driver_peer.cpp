// A process that speaks the binder driver directly, with no part of our binder library, for the
// kernel backend's tests: it publishes one object with the device's servicemanager and answers
// calls to it as no service of ours would.
//
//   raw_driver_peer <name> serve|idle
//
// The device is $BINDER_DEVICE. serve: answers the codes of raw_driver_codes.h, and any other
// code with an empty reply, and prints whether the driver delivered each reply. idle: never reads
// from the driver again after publishing, so one-way calls to its object pile up in its receive
// buffer (128 KiB, half of it for one-way calls) until the driver refuses them. Prints "ready" once
// published, "FAIL <reason>" when a step fails.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#pragma push_macro("B_PACK_CHARS")
#undef B_PACK_CHARS
#include <linux/android/binder.h>
#undef B_PACK_CHARS
#pragma pop_macro("B_PACK_CHARS")

#include <string>
#include <vector>

#include "raw_driver_codes.h"

using namespace raw_driver_test;

namespace {

constexpr size_t kMapSize = 128 * 1024;
constexpr uint32_t kAddService = 3;

int fail(const char* why) {
    printf("FAIL %s: %s\n", why, strerror(errno));
    fflush(stdout);
    return 1;
}

// The platform's encoding, written by hand.
struct Wire {
    std::vector<uint8_t> bytes;
    std::vector<binder_size_t> offsets;

    void append(const void* data, size_t len) {
        const uint8_t* begin = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), begin, begin + len);
    }
    Wire& int32(int32_t value) {
        append(&value, sizeof value);
        return *this;
    }
    Wire& string16(const std::u16string& value) {
        int32(static_cast<int32_t>(value.size()));
        append(value.c_str(), (value.size() + 1) * sizeof(char16_t));
        bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
        return *this;
    }
    template <typename Object>
    Wire& object(const Object& object) {
        offsets.push_back(bytes.size());
        append(&object, sizeof object);
        return *this;
    }
};

// The connection: one thread, commands written with the next read.
class Connection {
public:
    bool open(const char* device) {
        mFd = ::open(device, O_RDWR | O_CLOEXEC);
        return mFd >= 0 && mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE, mFd, 0) != MAP_FAILED;
    }

    template <typename T>
    void command(uint32_t code, const T& arg) {
        command(code);
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(&arg);
        mOut.insert(mOut.end(), begin, begin + sizeof arg);
    }
    void command(uint32_t code) {
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(&code);
        mOut.insert(mOut.end(), begin, begin + sizeof code);
    }

    // The next return code, after writing what is queued; 0 when the driver fails.
    uint32_t next() {
        while (mInPos >= mInSize) {
            binder_write_read bwr = {};
            bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.data());
            bwr.write_size = mOut.size();
            bwr.read_buffer = reinterpret_cast<uintptr_t>(mIn);
            bwr.read_size = sizeof mIn;
            if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0 && errno != EINTR) return 0;
            mOut.erase(mOut.begin(), mOut.begin() + static_cast<ptrdiff_t>(bwr.write_consumed));
            mInSize = bwr.read_consumed;
            mInPos = 0;
        }
        uint32_t code;
        take(&code);
        return code;
    }

    template <typename T>
    void take(T* value) {
        memcpy(value, mIn + mInPos, sizeof *value);
        mInPos += sizeof *value;
    }

    // Answers what is not a transaction or a reply: reference counts on our object and the
    // return codes with an argument.
    void handleOther(uint32_t code) {
        binder_ptr_cookie node;
        binder_uintptr_t cookie;
        int32_t error;
        switch (code) {
            case BR_INCREFS:
            case BR_ACQUIRE:
                take(&node);
                command(code == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, node);
                break;
            case BR_RELEASE:
            case BR_DECREFS:
                take(&node);
                break;
            case BR_DEAD_BINDER:
            case BR_CLEAR_DEATH_NOTIFICATION_DONE:
                take(&cookie);
                break;
            case BR_ERROR:
                take(&error);
                break;
            default:
                break;  // no argument: BR_NOOP, BR_TRANSACTION_COMPLETE, BR_SPAWN_LOOPER, ...
        }
    }

    // A synchronous call to handle 0; the status of its reply (the first word), or -1.
    int32_t callManager(uint32_t code, const Wire& data) {
        binder_transaction_data tr = {};
        tr.target.handle = 0;
        tr.code = code;
        tr.data_size = data.bytes.size();
        tr.offsets_size = data.offsets.size() * sizeof(binder_size_t);
        tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(data.bytes.data());
        tr.data.ptr.offsets = reinterpret_cast<uintptr_t>(data.offsets.data());
        command(BC_TRANSACTION, tr);
        for (;;) {
            const uint32_t code = next();
            if (code == 0 || code == BR_DEAD_REPLY || code == BR_FAILED_REPLY) return -1;
            if (code != BR_REPLY) {
                handleOther(code);
                continue;
            }
            binder_transaction_data reply;
            take(&reply);
            int32_t status = -1;
            if (reply.data_size >= sizeof status) {
                memcpy(&status, reinterpret_cast<const void*>(reply.data.ptr.buffer),
                       sizeof status);
            }
            command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(reply.data.ptr.buffer));
            return status;
        }
    }

    // Writes what is queued without reading.
    bool flush() {
        binder_write_read bwr = {};
        bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.data());
        bwr.write_size = mOut.size();
        if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0) return false;
        mOut.clear();
        return true;
    }

private:
    int mFd = -1;
    std::vector<uint8_t> mOut;
    uint8_t mIn[1024];
    size_t mInSize = 0;
    size_t mInPos = 0;
};

// Our object, as a parcel carries it: any two stable addresses serve as its node and cookie.
int sNode;

bool publish(Connection& connection, const char* name) {
    flat_binder_object object = {};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
    object.binder = reinterpret_cast<uintptr_t>(&sNode);
    object.cookie = reinterpret_cast<uintptr_t>(&sNode);
    const std::string narrow(name);
    Wire data;
    // The interface token: strict-mode word, work source, header, descriptor.
    data.int32(0).int32(-1).int32(0x53595354).string16(u"android.os.IServiceManager");
    data.string16(std::u16string(narrow.begin(), narrow.end()));
    data.object(object).int32(0x0c);  // the binder and its stability word
    data.int32(0).int32(8);           // allowIsolated, dumpPriority
    return connection.callManager(kAddService, data) == 0;
}

// The replies, kept until the driver has copied them (the command that names them is written
// with the next read).
struct Replies {
    int descriptor = -1;
    Wire statusWithDescriptor;
    int16_t shortStatus = 0;
    uint32_t arrayEntries[2];
    Wire descriptorArray;
};

void prepare(Replies* replies) {
    flat_binder_object fd = {};
    fd.hdr.type = BINDER_TYPE_FD;
    fd.handle = static_cast<uint32_t>(replies->descriptor);
    replies->statusWithDescriptor.int32(kRefusal).object(fd);

    replies->arrayEntries[0] = replies->arrayEntries[1] =
            static_cast<uint32_t>(replies->descriptor);
    binder_buffer_object buffer = {};
    buffer.hdr.type = BINDER_TYPE_PTR;
    buffer.buffer = reinterpret_cast<uintptr_t>(replies->arrayEntries);
    buffer.length = sizeof replies->arrayEntries;
    binder_fd_array_object array = {};
    array.hdr.type = BINDER_TYPE_FDA;
    array.num_fds = 2;
    array.parent = 0;  // the buffer object's index among the offsets
    array.parent_offset = 0;
    // A word before the objects: the driver takes a parent at offset 0 for "no parent" and refuses
    // the array.
    replies->descriptorArray.int32(0).int32(0).object(buffer).object(array);
}

void reply(Connection& connection, uint32_t code, const Replies& replies) {
    binder_transaction_data_sg sg = {};
    binder_transaction_data& tr = sg.transaction_data;
    const Wire* wire = nullptr;
    switch (code) {
        case kStatusWithDescriptor:
            tr.flags = TF_STATUS_CODE;
            wire = &replies.statusWithDescriptor;
            break;
        case kShortStatus:
            tr.flags = TF_STATUS_CODE;
            tr.data_size = sizeof replies.shortStatus;
            tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(&replies.shortStatus);
            break;
        case kDescriptorArray:
            wire = &replies.descriptorArray;
            sg.buffers_size = sizeof replies.arrayEntries;
            break;
        default:
            break;
    }
    if (wire != nullptr) {
        tr.data_size = wire->bytes.size();
        tr.offsets_size = wire->offsets.size() * sizeof(binder_size_t);
        tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(wire->bytes.data());
        tr.data.ptr.offsets = reinterpret_cast<uintptr_t>(wire->offsets.data());
    }
    if (code == kDescriptorArray) {
        connection.command(BC_REPLY_SG, sg);
    } else {
        connection.command(BC_REPLY, tr);
    }
}

// Prints "reply <code> delivered" or "reply <code> refused" (by the driver) for each reply.
[[noreturn]] void serve(Connection& connection, const Replies& replies) {
    connection.command(BC_ENTER_LOOPER);
    bool replying = false;
    uint32_t replied = 0;
    for (;;) {
        const uint32_t code = connection.next();
        if (code == 0) {
            fail("read");
            exit(1);
        }
        if (replying && (code == BR_TRANSACTION_COMPLETE || code == BR_FAILED_REPLY)) {
            printf("reply %u %s\n", replied,
                   code == BR_TRANSACTION_COMPLETE ? "delivered" : "refused");
            fflush(stdout);
            replying = false;
            continue;
        }
        if (code != BR_TRANSACTION) {
            connection.handleOther(code);
            continue;
        }
        binder_transaction_data tr;
        connection.take(&tr);
        connection.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(tr.data.ptr.buffer));
        if ((tr.flags & TF_ONE_WAY) != 0) continue;
        reply(connection, tr.code, replies);
        replying = true;
        replied = tr.code;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: raw_driver_peer NAME serve|idle\n");
        return 2;
    }
    const std::string mode = argv[2];
    const char* device = getenv("BINDER_DEVICE");
    Connection connection;
    if (device == nullptr || !connection.open(device)) return fail("open BINDER_DEVICE");
    Replies replies;
    replies.descriptor = memfd_create(kDescriptorName, MFD_CLOEXEC);
    if (replies.descriptor < 0) return fail("memfd_create");
    prepare(&replies);
    if (!publish(connection, argv[1])) return fail("addService");
    // The answers to what came with the addService reply (references taken on our object).
    if (!connection.flush()) return fail("write");
    printf("ready\n");
    fflush(stdout);
    if (mode == "serve") serve(connection, replies);
    for (;;) pause();
}
