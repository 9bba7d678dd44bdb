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
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "RawDriver.h"
#include "raw_driver_codes.h"

using namespace raw_driver_test;
using volume::test::RawDriver;
using volume::test::RawWire;

namespace {

constexpr uint32_t kAddService = 3;

int fail(const char* why) {
    printf("FAIL %s: %s\n", why, strerror(errno));
    fflush(stdout);
    return 1;
}

// A synchronous call to handle 0; the status of its reply (the first word), or -1.
int32_t callManager(RawDriver& driver, uint32_t code, const RawWire& data) {
    binder_transaction_data reply;
    if (driver.call(0, code, data, &reply) != BR_REPLY) return -1;
    int32_t status = -1;
    if (reply.data_size >= sizeof status) {
        memcpy(&status, reinterpret_cast<const void*>(reply.data.ptr.buffer), sizeof status);
    }
    driver.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(reply.data.ptr.buffer));
    return status;
}

// Our object, as a parcel carries it: any two stable addresses serve as its node and cookie.
int sNode;

bool publish(RawDriver& driver, const char* name) {
    flat_binder_object object = {};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.flags = FLAT_BINDER_FLAG_ACCEPTS_FDS;
    object.binder = reinterpret_cast<uintptr_t>(&sNode);
    object.cookie = reinterpret_cast<uintptr_t>(&sNode);
    const std::string narrow(name);
    RawWire data;
    data.token(u"android.os.IServiceManager");
    data.string16(std::u16string(narrow.begin(), narrow.end()));
    data.binder(object);
    data.int32(0).int32(8);  // allowIsolated, dumpPriority
    return callManager(driver, kAddService, data) == 0;
}

// The replies, kept until the driver has copied them (the command that names them is written
// with the next read).
struct Replies {
    int descriptor = -1;
    RawWire statusWithDescriptor;
    int16_t shortStatus = 0;
    uint32_t arrayEntries[2];
    RawWire descriptorArray;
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

void reply(RawDriver& driver, uint32_t code, const Replies& replies) {
    binder_transaction_data_sg sg = {};
    binder_transaction_data& tr = sg.transaction_data;
    const RawWire* wire = nullptr;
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
        driver.command(BC_REPLY_SG, sg);
    } else {
        driver.command(BC_REPLY, tr);
    }
}

// Prints "reply <code> delivered" or "reply <code> refused" (by the driver) for each reply.
[[noreturn]] void serve(RawDriver& driver, const Replies& replies) {
    driver.command(BC_ENTER_LOOPER);
    bool replying = false;
    uint32_t replied = 0;
    for (;;) {
        const uint32_t code = driver.next();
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
            driver.handleOther(code);
            continue;
        }
        binder_transaction_data tr;
        driver.take(&tr);
        driver.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(tr.data.ptr.buffer));
        if ((tr.flags & TF_ONE_WAY) != 0) continue;
        reply(driver, tr.code, replies);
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
    if (device == nullptr) return fail("open BINDER_DEVICE");
    RawDriver driver(device);
    if (!driver.ok()) return fail("open BINDER_DEVICE");
    Replies replies;
    replies.descriptor = memfd_create(kDescriptorName, MFD_CLOEXEC);
    if (replies.descriptor < 0) return fail("memfd_create");
    prepare(&replies);
    if (!publish(driver, argv[1])) return fail("addService");
    // The answers to what came with the addService reply (references taken on our object).
    if (!driver.flush()) return fail("write");
    printf("ready\n");
    fflush(stdout);
    if (mode == "serve") serve(driver, replies);
    for (;;) pause();
}
