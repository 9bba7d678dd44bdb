#pragma once

// The wire format of the socket transport, and pure functions that check and read it. Nothing
// here touches a socket, a lock or a binder object, so a fuzzer and unit tests can drive it
// over plain bytes.
//
// A frame is one message on a channel:
//
//   FrameHeader (48 bytes) | data (dataSize bytes) | WireObject x objectCount (16 bytes each)
//
// and, for each file-descriptor object, one descriptor passed beside the bytes (SCM_RIGHTS),
// in object order. All integers are little-endian. The format is versioned by
// kProtocolVersion; any change to these structs or their meaning needs a new version.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace android::rpc {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire format is little-endian and read in place");

constexpr uint32_t kFrameMagic = 0x43505242;  // the bytes 'B' 'R' 'P' 'C'
constexpr uint16_t kProtocolVersion = 1;

// Largest data part of one frame. A larger parcel is refused before anything is sent.
constexpr size_t kMaxFrameData = 1024 * 1024;
// Largest number of descriptors one frame may carry (the kernel's limit per message).
constexpr size_t kMaxFrameFds = 253;

enum class FrameType : uint16_t {
    // First frame on every new channel, from the connecting side. target: session token;
    // code: ChannelRole. No data.
    kHello = 1,
    // Answer to a kHello with role kNewSession: the session exists. No data.
    kHelloAck = 2,
    // A call. target: the receiver's object id; code: transaction code; flags: FLAG_ONEWAY.
    kTransact = 3,
    // The answer to the last synchronous kTransact on the channel. status: the call's status.
    kReply = 4,
    // The sender dropped `code` references to the receiver's object `target`. No data.
    kRelease = 5,
};

enum class ChannelRole : uint32_t {
    kNewSession = 1,   // opens a session; the connecting side calls on it
    kJoinForward = 2,  // another channel of the session; the connecting side calls on it
    kJoinReverse = 3,  // another channel; the accepting side calls on it
};

struct __attribute__((packed)) FrameHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t type;       // FrameType
    uint32_t frameSize;  // the whole frame: header, data and object table
    uint32_t code;
    uint32_t flags;
    int32_t status;
    uint64_t target;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t fdCount;   // descriptors passed with this frame
    uint32_t reserved;  // 0
};
static_assert(sizeof(FrameHeader) == 48, "frame header layout is frozen");

enum class WireObjectKind : uint32_t {
    kNull = 0,            // a null binder; id 0
    kSenderObject = 1,    // an object living in the sender; id in the sender's export table
    kReceiverObject = 2,  // an object living in the receiver; id in the receiver's table
    kFd = 3,              // a descriptor; id 0; the next one of the frame's descriptors
};

// One object of the data: where its flattened form starts, and what it is.
struct __attribute__((packed)) WireObject {
    uint32_t offset;
    uint32_t kind;  // WireObjectKind
    uint64_t id;
};
static_assert(sizeof(WireObject) == 16, "wire object layout is frozen");

// Size of a flattened object in the data, and the type words it may carry.
constexpr size_t kFlatObjectSize = 24;
constexpr uint32_t kFlatTypeBinder = 0x73622a85;
constexpr uint32_t kFlatTypeHandle = 0x73682a85;
constexpr uint32_t kFlatTypeFd = 0x66642a85;

// A checked frame inside a byte buffer. Pointers stay valid as long as the buffer does.
struct FrameView {
    FrameHeader header;
    const uint8_t* data;
    const uint8_t* objects;  // objectCount WireObjects, not necessarily aligned
};

enum class DecodeResult {
    kComplete,   // *out holds a checked frame of header.frameSize bytes
    kNeedMore,   // the bytes so far are a valid beginning; more must arrive
    kMalformed,  // the peer broke the protocol; *why says how
};

// Size of a frame with the given parts.
constexpr size_t frameSize(size_t dataSize, size_t objectCount) {
    return sizeof(FrameHeader) + dataSize + objectCount * sizeof(WireObject);
}

// A header with magic, version, type and sizes filled in; everything else 0.
inline FrameHeader makeHeader(FrameType type, size_t dataSize, size_t objectCount, size_t fdCount) {
    FrameHeader header = {};
    header.magic = kFrameMagic;
    header.version = kProtocolVersion;
    header.type = static_cast<uint16_t>(type);
    header.frameSize = static_cast<uint32_t>(frameSize(dataSize, objectCount));
    header.dataSize = static_cast<uint32_t>(dataSize);
    header.objectCount = static_cast<uint32_t>(objectCount);
    header.fdCount = static_cast<uint32_t>(fdCount);
    return header;
}

// Checks a header alone: magic, version, known type, reserved word, sizes within the limits and
// consistent with each other, and the fields each type allows. Returns null when valid, else a
// short reason.
const char* checkHeader(const FrameHeader& header);

// Checks the object table of a frame whose header passed checkHeader: offsets 4-aligned, inside
// the data, ascending and not overlapping; known kinds; the type word in the data matching the
// kind; as many descriptor objects as header.fdCount. Null when valid, else a reason.
const char* checkObjects(const FrameHeader& header, const uint8_t* data, const uint8_t* objects);

// The flags a kTransact may carry: FLAG_ONEWAY.
constexpr uint32_t kFrameFlagOneway = 0x1;

// The common frame: a call or a reply of bytes alone, every field checked in a few comparisons.
// True only for a header that checkHeader accepts; false sends every other header (and every
// malformed one) to checkHeader, which gives the reason.
inline bool isValidBytesCallOrReply(const FrameHeader& h) {
    if (h.magic != kFrameMagic || h.version != kProtocolVersion ||
        (h.objectCount | h.fdCount | h.reserved) != 0 || h.dataSize > kMaxFrameData ||
        h.frameSize != sizeof(FrameHeader) + h.dataSize) {
        return false;
    }
    if (h.type == static_cast<uint16_t>(FrameType::kTransact)) {
        return h.status == 0 && (h.flags & ~kFrameFlagOneway) == 0;
    }
    if (h.type == static_cast<uint16_t>(FrameType::kReply)) {
        return (h.code | h.flags) == 0 && h.target == 0;
    }
    return false;
}

// Looks at the start of `bytes` and says whether a whole, valid frame is there. Inline: it runs
// on every frame read.
inline DecodeResult decodeFrame(const uint8_t* bytes, size_t size, FrameView* out,
                                const char** why) {
    if (size < sizeof(FrameHeader)) return DecodeResult::kNeedMore;
    memcpy(&out->header, bytes, sizeof(FrameHeader));
    if (!isValidBytesCallOrReply(out->header) && (*why = checkHeader(out->header)) != nullptr) {
        return DecodeResult::kMalformed;
    }
    if (size < out->header.frameSize) return DecodeResult::kNeedMore;
    out->data = bytes + sizeof(FrameHeader);
    out->objects = out->data + out->header.dataSize;
    // No objects (and so, by checkHeader, no descriptors): there is no table to check.
    if (out->header.objectCount != 0 &&
        (*why = checkObjects(out->header, out->data, out->objects)) != nullptr) {
        return DecodeResult::kMalformed;
    }
    return DecodeResult::kComplete;
}

// The object at `index` of a checked frame.
WireObject objectAt(const FrameView& frame, size_t index);

}  // namespace android::rpc
