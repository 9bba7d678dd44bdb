/*
 * Checks untrusted frame bytes in two stages and reports the first broken rule as a string
 * literal, or null when there is none. checkHeader runs first because checkObjects takes the
 * header's sizes and counts as already bounded. decodeFrame skips the first stage for plain calls
 * and replies that its inline test accepts, and reaches the second only once the whole frame is in
 * the buffer. No state is kept between calls.
 */
#include "FrameCodec.h"

#include <string.h>

namespace android::rpc {

namespace {

// Copied rather than dereferenced, since the buffer address need not be aligned for a 32-bit load.
uint32_t readU32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

// A range test, so it relies on the FrameType values being contiguous; a type added after kRelease
// needs the upper bound moved.
bool isKnownType(uint16_t type) {
    return type >= static_cast<uint16_t>(FrameType::kHello) &&
           type <= static_cast<uint16_t>(FrameType::kRelease);
}

// Per-type rules on a header whose generic fields are already valid.
const char* checkTypeFields(const FrameHeader& h) {
    const bool empty = h.dataSize == 0 && h.objectCount == 0 && h.fdCount == 0;
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::kHello:
            if (!empty) return "hello carries data";
            if (h.code < static_cast<uint32_t>(ChannelRole::kNewSession) ||
                h.code > static_cast<uint32_t>(ChannelRole::kJoinReverse)) {
                return "unknown channel role";
            }
            return nullptr;
        case FrameType::kHelloAck:
            return empty ? nullptr : "hello ack carries data";
        case FrameType::kTransact:
            if (h.status != 0) return "status in a transaction";
            if (h.flags & ~kFrameFlagOneway) return "unknown transaction flags";
            return nullptr;
        case FrameType::kReply:
            if (h.code != 0 || h.flags != 0 || h.target != 0) return "stray fields in a reply";
            return nullptr;
        case FrameType::kRelease:
            if (!empty) return "release carries data";
            if (h.code == 0) return "release of no references";
            return nullptr;
    }
    return "unknown frame type";
}

// A null binder takes the same two type words as a live one. The kind must already be known to be
// in range.
bool typeWordMatches(WireObjectKind kind, uint32_t typeWord) {
    if (kind == WireObjectKind::kFd) return typeWord == kFlatTypeFd;
    return typeWord == kFlatTypeBinder || typeWord == kFlatTypeHandle;
}

}  // namespace

const char* checkHeader(const FrameHeader& h) {
    if (h.magic != kFrameMagic) return "bad magic";
    if (h.version != kProtocolVersion) return "unsupported protocol version";
    if (!isKnownType(h.type)) return "unknown frame type";
    if (h.reserved != 0) return "reserved field set";
    if (h.dataSize > kMaxFrameData) return "oversize data";
    // Dividing avoids a product that could wrap: 100 bytes of data allow 100 / 24 = 4 objects.
    if (h.objectCount > h.dataSize / kFlatObjectSize) return "more objects than the data holds";
    // Only an upper bound here; checkObjects later requires the exact number.
    if (h.fdCount > kMaxFrameFds || h.fdCount > h.objectCount) return "bad descriptor count";
    if (h.frameSize != frameSize(h.dataSize, h.objectCount)) return "frame size does not match";
    return checkTypeFields(h);
}

const char* checkObjects(const FrameHeader& h, const uint8_t* data, const uint8_t* objects) {
    size_t nextFree = 0;
    size_t fds = 0;
    for (size_t i = 0; i < h.objectCount; ++i) {
        WireObject object;
        memcpy(&object, objects + i * sizeof(WireObject), sizeof object);
        if (object.offset % 4 != 0) return "misaligned object";
        // After an object at offset 0, nextFree is 24, so a second one at 20 is refused and one at
        // 24 passes.
        if (object.offset < nextFree) return "objects overlap or are out of order";
        if (static_cast<size_t>(object.offset) + kFlatObjectSize > h.dataSize) {
            return "object outside the data";
        }
        nextFree = object.offset + kFlatObjectSize;
        if (object.kind > static_cast<uint32_t>(WireObjectKind::kFd)) return "unknown object kind";
        auto kind = static_cast<WireObjectKind>(object.kind);
        if ((kind == WireObjectKind::kNull || kind == WireObjectKind::kFd) && object.id != 0) {
            return "id on an object that takes none";
        }
        // Reads inside the data, so it must stay after the bounds test.
        if (!typeWordMatches(kind, readU32(data + object.offset))) return "object type mismatch";
        if (kind == WireObjectKind::kFd) ++fds;
    }
    return fds == h.fdCount ? nullptr : "descriptor count does not match the objects";
}

// Does not check the index: the caller keeps it below header.objectCount.
WireObject objectAt(const FrameView& frame, size_t index) {
    WireObject object;
    memcpy(&object, frame.objects + index * sizeof(WireObject), sizeof object);
    return object;
}

}  // namespace android::rpc
