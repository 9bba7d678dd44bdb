// Drives the transport's frame decoder with arbitrary bytes, as a hostile peer's stream: frames
// are decoded one after another until the bytes run out or one is refused.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rpc/FrameCodec.h"

using namespace android::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        if (size - offset >= sizeof(FrameHeader)) {
            FrameHeader header;
            memcpy(&header, bytes + offset, sizeof header);
            // The decoder's fast path skips checkHeader for the headers it accepts: it must
            // accept none that checkHeader refuses.
            if (isValidBytesCallOrReply(header) && checkHeader(header) != nullptr) {
                __builtin_trap();
            }
        }
        FrameView frame;
        const char* why = nullptr;
        if (decodeFrame(bytes + offset, size - offset, &frame, &why) != DecodeResult::kComplete) {
            break;
        }
        uint64_t sum = 0;
        for (size_t i = 0; i < frame.header.objectCount; ++i) {
            WireObject object = objectAt(frame, i);
            // Every object the decoder accepts lies inside the frame's data.
            if (object.offset + kFlatObjectSize > frame.header.dataSize) __builtin_trap();
            sum += frame.data[object.offset];
        }
        if (frame.header.frameSize == 0) __builtin_trap();
        offset += frame.header.frameSize;
        (void)sum;
    }
    return 0;
}
