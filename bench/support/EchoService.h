#pragma once

// The echo service that the transport benchmarks time: a 64-byte request answered with 300 bytes,
// over binder (EchoService) and over a raw socket (rawEchoOnce). Header-only, and without Google
// Benchmark or the counting allocator, so that any benchmark program can use it.

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <binder/Binder.h>
#include <binder/Parcel.h>

namespace volume::bench {

constexpr size_t kEchoRequestSize = 64;
constexpr size_t kEchoReplySize = 300;

// Answers FIRST_CALL_TRANSACTION with a request of kEchoRequestSize bytes by kEchoReplySize bytes.
class EchoService : public android::BBinder {
protected:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t flags) override {
        if (code != FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        if (data.readInplace(kEchoRequestSize) == nullptr) return android::BAD_VALUE;
        static const uint8_t kAnswer[kEchoReplySize] = {1};
        return reply->write(kAnswer, sizeof kAnswer);
    }
};

// Reads exactly `size` bytes; false when the peer closed or failed first.
inline bool readExactly(int fd, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The raw baseline's server side: echoes requests on `fd` until the peer goes.
inline void rawEchoUntilClosed(int fd) {
    uint8_t request[kEchoRequestSize];
    uint8_t reply[kEchoReplySize] = {1};
    while (readExactly(fd, request, sizeof request)) {
        if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    }
}

}  // namespace volume::bench
