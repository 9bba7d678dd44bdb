#pragma once

// A client of the binder driver that writes the driver's commands by hand, with no part of our
// binder library, and the platform's parcel encoding written by hand for what it sends: for tests
// and helper programs that speak to the driver as another binder program would.

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#pragma push_macro("B_PACK_CHARS")
#undef B_PACK_CHARS
#include <linux/android/binder.h>
#undef B_PACK_CHARS
#pragma pop_macro("B_PACK_CHARS")

#include <string>
#include <vector>

namespace volume::test {

// A request or reply in the platform's encoding: the bytes and the offsets of the objects among
// them. The driver reads both where they are, so they must outlive the command that names them.
struct RawWire {
    std::vector<uint8_t> bytes;
    std::vector<binder_size_t> offsets;

    void append(const void* data, size_t len);
    RawWire& int32(int32_t value);
    RawWire& string16(const std::u16string& value);
    // The interface token: `strictMode`, the work source, the header and the descriptor.
    RawWire& token(const std::u16string& descriptor, int32_t strictMode = 0);
    // Any object the driver translates (a binder, a descriptor, a buffer, a descriptor array).
    template <typename Object>
    RawWire& object(const Object& object) {
        offsets.push_back(bytes.size());
        append(&object, sizeof object);
        return *this;
    }
    // A binder object as a parcel carries it, with its stability word after it.
    RawWire& binder(const flat_binder_object& object);
};

// One process's connection to the driver: the device opened and its receive buffer mapped
// (kMapSize, half of it for one-way calls). Commands are queued and written with the next read
// or flush. One thread at a time.
class RawDriver {
public:
    static constexpr size_t kMapSize = 128 * 1024;

    explicit RawDriver(const char* device);
    ~RawDriver();
    RawDriver(const RawDriver&) = delete;
    RawDriver& operator=(const RawDriver&) = delete;

    // False when the device could not be opened or mapped (errno says why).
    bool ok() const;

    template <typename T>
    void command(uint32_t code, const T& arg) {
        command(code);
        const uint8_t* begin = reinterpret_cast<const uint8_t*>(&arg);
        mOut.insert(mOut.end(), begin, begin + sizeof arg);
    }
    void command(uint32_t code);

    // The next return code, after writing what is queued; 0 when the driver fails. Blocks until
    // the driver has something for this thread.
    uint32_t next();

    // The argument of the return code next() gave.
    template <typename T>
    void take(T* value) {
        memcpy(value, mIn + mInPos, sizeof *value);
        mInPos += sizeof *value;
    }

    // Answers what is neither a transaction nor a reply: reference counts on our objects, and the
    // arguments of the other return codes, read past.
    void handleOther(uint32_t code);

    // Queues a synchronous call of `code` to `handle` carrying `data`.
    void transact(uint32_t handle, uint32_t code, const RawWire& data);

    // transact, then waits for its end, answering what comes on the way (handleOther): BR_REPLY
    // with `reply` filled in (its buffer is the caller's to free), BR_DEAD_REPLY, BR_FAILED_REPLY,
    // or 0 when the driver fails.
    uint32_t call(uint32_t handle, uint32_t code, const RawWire& data,
                  binder_transaction_data* reply);

    // Writes what is queued without reading.
    bool flush();

private:
    int mFd = -1;
    void* mMap = MAP_FAILED;
    std::vector<uint8_t> mOut;
    uint8_t mIn[1024];
    size_t mInSize = 0;
    size_t mInPos = 0;
};

}  // namespace volume::test
