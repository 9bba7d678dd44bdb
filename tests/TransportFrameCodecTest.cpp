// The frame codec over plain bytes: the frozen layout, and what it accepts and refuses.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/binder/rpc/FrameCodec.h"
#include "RpcFrames.h"

using namespace android::rpc;
using volume::test::frameBytes;
using volume::test::putFlatType;

namespace {

// A frame as bytes, built field by field so that tests can break any part of it.
struct FrameBytes {
    // The sizes and counts here are not tied to the two vectors below, so a test can make the
    // header disagree with what follows it.
    FrameHeader header;
    // Each object's flat form lies in here at the offset that its table entry names, and the type
    // word there has to agree with the entry's kind.
    std::vector<uint8_t> data;
    // The object table, which goes on the wire right after the data. Entries must be in rising
    // order of offset and must not overlap.
    std::vector<WireObject> objects;

    // Serialises the parts as they stand at the time of the call, so changes to a part have to be
    // made before it.
    std::vector<uint8_t> bytes() const { return frameBytes(header, data, objects); }
};

// A call with 56 bytes of data holding a binder at 0 and a descriptor at 28.
FrameBytes validCall() {
    FrameBytes f;
    f.data.assign(56, 0);
    putFlatType(&f.data, 0, kFlatTypeBinder);
    putFlatType(&f.data, 28, kFlatTypeFd);
    // The id 5 belongs to the binder alone. A descriptor entry must have id 0, as the "id on a
    // descriptor" case below checks.
    f.objects = {{0, static_cast<uint32_t>(WireObjectKind::kSenderObject), 5},
                 {28, static_cast<uint32_t>(WireObjectKind::kFd), 0}};
    // Built last so that its sizes come from the filled vectors: 48 bytes of header, 56 of data
    // and two 16-byte entries make a frame of 136 bytes. The descriptor count of 1 has to match
    // the single kFd entry.
    f.header = makeHeader(FrameType::kTransact, f.data.size(), f.objects.size(), 1);
    f.header.code = 7;
    f.header.target = 3;
    return f;
}

// Compares the structs as they lie in memory with bytes written out by hand, lowest byte first. A
// field that moves or changes width breaks the match, and with it the exchange with a peer built
// on the old layout.
TEST(TransportFrameCodec, HeaderLayoutIsFrozen) {
    FrameHeader h = makeHeader(FrameType::kReply, 8, 0, 0);
    // A negative status shows the sign and byte order together: -38 is 0xffffffda, stored as da ff
    // ff ff.
    h.status = -38;
    const uint8_t golden[48] = {
            'B',  'R',  'P',  'C',                           // magic
            0x01, 0x00,                                      // version
            0x04, 0x00,                                      // type: reply
            0x38, 0x00, 0x00, 0x00,                          // frame size 56
            0x00, 0x00, 0x00, 0x00,                          // code
            0x00, 0x00, 0x00, 0x00,                          // flags
            0xda, 0xff, 0xff, 0xff,                          // status -38
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // target
            0x08, 0x00, 0x00, 0x00,                          // data size
            0x00, 0x00, 0x00, 0x00,                          // objects
            0x00, 0x00, 0x00, 0x00,                          // descriptors
            0x00, 0x00, 0x00, 0x00,                          // reserved
    };
    EXPECT_EQ(memcmp(&h, golden, sizeof golden), 0);

    // The id 0x0102 has two different bytes, so the expected 02 01 pins their order as well as
    // their place.
    WireObject object = {0x1c, static_cast<uint32_t>(WireObjectKind::kReceiverObject), 0x0102};
    const uint8_t goldenObject[16] = {0x1c, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&object, goldenObject, sizeof goldenObject), 0);
}

TEST(TransportFrameCodec, ValidFrameDecodesAndEveryPrefixNeedsMore) {
    std::vector<uint8_t> bytes = validCall().bytes();
    // Sizes 0 to 47 cut the header short and 48 to 135 cut the data or the object table. Both must
    // ask for more bytes, since a stream may deliver a frame in pieces and a partial one is no
    // error.
    for (size_t size = 0; size < bytes.size(); ++size) {
        FrameView frame;
        const char* why = nullptr;
        ASSERT_EQ(decodeFrame(bytes.data(), size, &frame, &why), DecodeResult::kNeedMore) << size;
    }
    bytes.push_back(0xee);  // the start of the next frame is not part of this one
    FrameView frame;
    const char* why = nullptr;
    ASSERT_EQ(decodeFrame(bytes.data(), bytes.size(), &frame, &why), DecodeResult::kComplete);
    EXPECT_EQ(frame.header.frameSize, bytes.size() - 1);
    EXPECT_EQ(frame.header.code, 7u);
    // The view points into the caller's buffer and copies no data, so the buffer must stay alive
    // and unmoved while the view is in use.
    EXPECT_EQ(frame.data, bytes.data() + sizeof(FrameHeader));
    EXPECT_EQ(objectAt(frame, 1).offset, 28u);
    EXPECT_EQ(objectAt(frame, 0).id, 5u);
}

TEST(TransportFrameCodec, MalformedFramesAreRefused) {
    struct Case {
        const char* name;
        // Plain function pointers are enough because the lambdas capture nothing. Each gets a
        // valid call and spoils one aspect of it.
        void (*breakIt)(FrameBytes*);
    };
    const Case cases[] = {
            {"bad magic", [](FrameBytes* f) { f->header.magic ^= 1; }},
            {"future version", [](FrameBytes* f) { f->header.version = 2; }},
            {"unknown type", [](FrameBytes* f) { f->header.type = 9; }},
            {"reserved set", [](FrameBytes* f) { f->header.reserved = 1; }},
            {"frame size too big", [](FrameBytes* f) { f->header.frameSize += 4; }},
            {"frame size too small", [](FrameBytes* f) { f->header.frameSize -= 16; }},
            {"oversize data",
             [](FrameBytes* f) {
                 // The frame size is worked out again from the new data size, so the two agree and
                 // the limit on data is what the frame breaks. Adding 4 keeps the size a multiple
                 // of four.
                 f->header.dataSize = kMaxFrameData + 4;
                 f->header.frameSize = frameSize(f->header.dataSize, 2);
             }},
            {"more objects than fit",
             [](FrameBytes* f) {
                 // Two objects, at 0 and 28, already fill the 56 bytes, so a third cannot fit. The
                 // frame size is made to match three entries, 48 + 56 + 48 = 152, to leave the
                 // count as the fault.
                 f->header.objectCount = 3;
                 f->header.frameSize = frameSize(56, 3);
             }},
            {"descriptor count above objects", [](FrameBytes* f) { f->header.fdCount = 2; }},
            {"descriptor count below objects", [](FrameBytes* f) { f->header.fdCount = 0; }},
            {"object outside the data", [](FrameBytes* f) { f->objects[1].offset = 40; }},
            {"objects overlap", [](FrameBytes* f) { f->objects[1].offset = 20; }},
            {"objects out of order",
             [](FrameBytes* f) { std::swap(f->objects[0], f->objects[1]); }},
            {"misaligned object", [](FrameBytes* f) { f->objects[1].offset = 30; }},
            {"unknown object kind", [](FrameBytes* f) { f->objects[0].kind = 9; }},
            {"type word not a binder", [](FrameBytes* f) { putFlatType(&f->data, 0, 0x1234); }},
            {"descriptor word on a binder",
             [](FrameBytes* f) { putFlatType(&f->data, 0, kFlatTypeFd); }},
            {"id on a descriptor", [](FrameBytes* f) { f->objects[1].id = 4; }},
            {"unknown call flags", [](FrameBytes* f) { f->header.flags = 0x10; }},
            {"status in a call", [](FrameBytes* f) { f->header.status = -1; }},
    };
    for (const Case& c : cases) {
        // A fresh frame for each case, so that no earlier damage carries over.
        FrameBytes f = validCall();
        c.breakIt(&f);
        std::vector<uint8_t> bytes = f.bytes();
        // Pads with zeros up to the declared size, because a decoder given fewer bytes could
        // answer kNeedMore instead of refusing: with frameSize raised by 4, the 136 bytes grow to
        // 140. Taking the larger size leaves the bytes whole when the declared size is too small.
        bytes.resize(std::max<size_t>(bytes.size(), f.header.frameSize));
        FrameView frame;
        const char* why = nullptr;
        EXPECT_EQ(decodeFrame(bytes.data(), bytes.size(), &frame, &why), DecodeResult::kMalformed)
                << c.name;
        EXPECT_NE(why, nullptr) << c.name;
    }
}

// Calls and replies of bytes alone, the frames of almost every call, are checked on a short
// path of their own: each field, broken alone, must still be refused there.
TEST(TransportFrameCodec, BytesOnlyCallsAndRepliesAreCheckedFieldByField) {
    struct Case {
        const char* name;
        FrameType type;
        bool valid;
        // Only the header is passed, as these frames have no objects to spoil.
        void (*change)(FrameHeader*);
    };
    // Some broken values sit in high bits, such as reserved at bit 31 and target at bit 40, so a
    // check that looks at only part of a field would let them through. Flags of 0x3 pair the
    // accepted one-way bit with an unknown one, which must be refused all the same.
    const Case cases[] = {
            {"call", FrameType::kTransact, true, [](FrameHeader*) {}},
            {"one-way call", FrameType::kTransact, true, [](FrameHeader* h) { h->flags = 1; }},
            {"reply", FrameType::kReply, true, [](FrameHeader*) {}},
            {"failed reply", FrameType::kReply, true, [](FrameHeader* h) { h->status = -38; }},
            {"empty call", FrameType::kTransact, true,
             [](FrameHeader* h) { h->frameSize = frameSize(h->dataSize = 0, 0); }},
            {"call with bad magic", FrameType::kTransact, false,
             [](FrameHeader* h) { h->magic ^= 0x100; }},
            {"reply with bad magic", FrameType::kReply, false,
             [](FrameHeader* h) { h->magic ^= 0x100; }},
            {"call of a future version", FrameType::kTransact, false,
             [](FrameHeader* h) { h->version = 2; }},
            {"reply of a future version", FrameType::kReply, false,
             [](FrameHeader* h) { h->version = 2; }},
            {"unknown type", FrameType::kTransact, false, [](FrameHeader* h) { h->type = 6; }},
            {"hello with data", FrameType::kTransact, false,
             [](FrameHeader* h) { h->type = static_cast<uint16_t>(FrameType::kHello); }},
            {"call with reserved set", FrameType::kTransact, false,
             [](FrameHeader* h) { h->reserved = 1; }},
            {"reply with reserved set", FrameType::kReply, false,
             [](FrameHeader* h) { h->reserved = 1u << 31; }},
            {"call longer than its data", FrameType::kTransact, false,
             [](FrameHeader* h) { h->frameSize += 4; }},
            {"reply shorter than its data", FrameType::kReply, false,
             [](FrameHeader* h) { h->frameSize -= 4; }},
            {"call of oversize data", FrameType::kTransact, false,
             [](FrameHeader* h) { h->frameSize = frameSize(h->dataSize = kMaxFrameData + 4, 0); }},
            {"reply of oversize data", FrameType::kReply, false,
             [](FrameHeader* h) { h->frameSize = frameSize(h->dataSize = kMaxFrameData + 4, 0); }},
            {"object the data cannot hold", FrameType::kTransact, false,
             [](FrameHeader* h) { h->frameSize = frameSize(h->dataSize, h->objectCount = 1); }},
            {"call with a descriptor and no object", FrameType::kTransact, false,
             [](FrameHeader* h) { h->fdCount = 1; }},
            {"reply with a descriptor and no object", FrameType::kReply, false,
             [](FrameHeader* h) { h->fdCount = 1; }},
            {"unknown call flags", FrameType::kTransact, false,
             [](FrameHeader* h) { h->flags = 0x3; }},
            {"status in a call", FrameType::kTransact, false,
             [](FrameHeader* h) { h->status = 1; }},
            {"code in a reply", FrameType::kReply, false, [](FrameHeader* h) { h->code = 1; }},
            {"flags in a reply", FrameType::kReply, false, [](FrameHeader* h) { h->flags = 1; }},
            {"target in a reply", FrameType::kReply, false,
             [](FrameHeader* h) { h->target = 1ull << 40; }},
    };
    for (const Case& c : cases) {
        // The starting frame is 8 bytes of data after the header, 56 bytes in all.
        FrameHeader h = makeHeader(c.type, 8, 0, 0);
        // A call carries a code and a target, while a reply must leave both zero or be refused.
        if (c.type == FrameType::kTransact) {
            h.code = 7;
            h.target = 3;
        }
        // Runs after the defaults are filled in, so the case has the last word on every field.
        c.change(&h);
        // The header is checked alone first, then as part of a whole frame below, and both must
        // give the same verdict. A null result means accepted.
        const char* why = checkHeader(h);
        EXPECT_EQ(why == nullptr, c.valid) << c.name << ": " << (why ? why : "accepted");
        std::vector<uint8_t> bytes =
                frameBytes(h, std::vector<uint8_t>(h.dataSize <= 64 ? h.dataSize : 0), {});
        // For the oversize cases no data was built above, and this fills the buffer with zeros up
        // to the declared frame size, so the decoder has the whole frame in hand and cannot just
        // wait for more.
        bytes.resize(std::max<size_t>(bytes.size(), h.frameSize));
        FrameView frame;
        why = nullptr;
        EXPECT_EQ(decodeFrame(bytes.data(), bytes.size(), &frame, &why),
                  c.valid ? DecodeResult::kComplete : DecodeResult::kMalformed)
                << c.name;
    }
}

// Hello, its acknowledgement and release say what they have to say in the header. A hello needs a
// known role as its code, so 0 and 4 are refused, and a release needs a code other than 0.
TEST(TransportFrameCodec, ControlFramesCarryNoPayload) {
    struct Case {
        FrameType type;
        uint32_t code;
        size_t dataSize;
        bool valid;
    };
    const Case cases[] = {
            {FrameType::kHello, static_cast<uint32_t>(ChannelRole::kNewSession), 0, true},
            {FrameType::kHello, static_cast<uint32_t>(ChannelRole::kJoinReverse), 0, true},
            {FrameType::kHello, 0, 0, false},
            {FrameType::kHello, 4, 0, false},
            {FrameType::kHello, 1, 4, false},
            {FrameType::kHelloAck, 0, 0, true},
            {FrameType::kHelloAck, 0, 4, false},
            {FrameType::kRelease, 1, 0, true},
            {FrameType::kRelease, 0, 0, false},
            {FrameType::kRelease, 1, 4, false},
    };
    for (const Case& c : cases) {
        // The frame size is derived from dataSize, so a control frame with 4 bytes of data is
        // consistent in itself and is refused for having data at all.
        FrameHeader h = makeHeader(c.type, c.dataSize, 0, 0);
        h.code = c.code;
        // The header is enough to decide here, so no frame bytes are built.
        EXPECT_EQ(checkHeader(h) == nullptr, c.valid)
                << static_cast<int>(c.type) << " code " << c.code << " size " << c.dataSize;
    }
}

}  // namespace
