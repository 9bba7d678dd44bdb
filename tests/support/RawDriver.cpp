/*
 * Builds parcels and binder driver commands byte by byte and exchanges them with the driver
 * through one ioctl. Commands gather in mOut until next() or flush() hands them over. Return codes
 * and their arguments lie back to back in mIn, so whoever gets a code from next() must take its
 * argument before asking for the next code. call() joins these steps: it queues a transaction and
 * works through the return codes until one ends it.
 */
#include "RawDriver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace volume::test {

void RawWire::append(const void* data, size_t len) {
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), begin, begin + len);
}

RawWire& RawWire::int32(int32_t value) {
    append(&value, sizeof value);
    return *this;
}

// Writes the length in UTF-16 units, the text with its terminating zero, then padding to a
// multiple of four. For u"ab" in an empty wire that is 4 + 6 = 10 bytes, padded to 12. The
// rounding uses the total size, so the string must start on a multiple of four.
RawWire& RawWire::string16(const std::u16string& value) {
    int32(static_cast<int32_t>(value.size()));
    append(value.c_str(), (value.size() + 1) * sizeof(char16_t));
    bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
    return *this;
}

RawWire& RawWire::token(const std::u16string& descriptor, int32_t strictMode) {
    return int32(strictMode).int32(-1).int32(0x53595354).string16(descriptor);
}

RawWire& RawWire::binder(const flat_binder_object& binder) {
    return object(binder).int32(0x0c);
}

RawDriver::RawDriver(const char* device) {
    mFd = open(device, O_RDWR | O_CLOEXEC);
    // The driver fills this buffer itself and refuses a writable mapping, hence PROT_READ alone.
    if (mFd >= 0) mMap = mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE, mFd, 0);
}

RawDriver::~RawDriver() {
    if (mMap != MAP_FAILED) munmap(mMap, kMapSize);
    if (mFd >= 0) close(mFd);
}

bool RawDriver::ok() const {
    return mFd >= 0 && mMap != MAP_FAILED;
}

void RawDriver::command(uint32_t code) {
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(&code);
    mOut.insert(mOut.end(), begin, begin + sizeof code);
}

uint32_t RawDriver::next() {
    // Loops because the ioctl can return without any return code, for example after a signal.
    while (mInPos >= mInSize) {
        binder_write_read bwr = {};
        bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.data());
        bwr.write_size = mOut.size();
        bwr.read_buffer = reinterpret_cast<uintptr_t>(mIn);
        bwr.read_size = sizeof mIn;
        if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0 && errno != EINTR) return 0;
        // Applied after EINTR too: commands the driver has already consumed must leave the queue,
        // or the next round would send them twice.
        mOut.erase(mOut.begin(), mOut.begin() + static_cast<ptrdiff_t>(bwr.write_consumed));
        mInSize = bwr.read_consumed;
        mInPos = 0;
    }
    uint32_t code;
    take(&code);
    return code;
}

void RawDriver::handleOther(uint32_t code) {
    binder_ptr_cookie node;
    binder_uintptr_t cookie;
    int32_t error;
    switch (code) {
        case BR_INCREFS:
        // The driver waits for these two to be acknowledged with the same pointer and cookie; the
        // releases below need no answer.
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
            break;  // no argument: BR_NOOP, BR_OK, BR_TRANSACTION_COMPLETE, BR_SPAWN_LOOPER, ...
    }
}

void RawDriver::transact(uint32_t handle, uint32_t code, const RawWire& data) {
    binder_transaction_data tr = {};
    tr.target.handle = handle;
    tr.code = code;
    tr.data_size = data.bytes.size();
    // The driver wants this size in bytes, not entries: two objects with 8-byte offsets give 16.
    tr.offsets_size = data.offsets.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = reinterpret_cast<uintptr_t>(data.bytes.data());
    tr.data.ptr.offsets = reinterpret_cast<uintptr_t>(data.offsets.data());
    command(BC_TRANSACTION, tr);
}

uint32_t RawDriver::call(uint32_t handle, uint32_t code, const RawWire& data,
                         binder_transaction_data* reply) {
    transact(handle, code, data);
    for (;;) {
        const uint32_t returned = next();
        if (returned == BR_REPLY) {
            take(reply);
            return returned;
        }
        if (returned == 0 || returned == BR_DEAD_REPLY || returned == BR_FAILED_REPLY) {
            return returned;
        }
        // BR_TRANSACTION_COMPLETE normally comes before the reply and passes through here, as do
        // reference count requests.
        handleOther(returned);
    }
}

bool RawDriver::flush() {
    // The read size stays zero, which keeps the ioctl from waiting for incoming work.
    binder_write_read bwr = {};
    bwr.write_buffer = reinterpret_cast<uintptr_t>(mOut.data());
    bwr.write_size = mOut.size();
    if (ioctl(mFd, BINDER_WRITE_READ, &bwr) != 0) return false;
    mOut.clear();
    return true;
}

}  // namespace volume::test
