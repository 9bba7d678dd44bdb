// Feeds arbitrary bytes to Parcel's readers, as a peer process could. The input is
//   [count][count operation bytes][parcel data...]
// Each operation byte picks a reader (low bits) and, for some, a length or position (high bits).
// Besides the sanitizers' checks, it ends the process when a reader breaks its contract: a
// failed read that moves the position, a binder or descriptor taken from plain bytes, or a
// string that points outside the data.

#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

using android::IBinder;
using android::NO_ERROR;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;

void require(bool condition) {
    if (!condition) abort();
}

// A binder whose descriptor is the empty string, the case where a cut token could pass.
const sp<android::BBinder>& emptyDescriptorBinder() {
    static const sp<android::BBinder> sBinder = sp<android::BBinder>::make();
    return sBinder;
}

bool insideData(const Parcel& parcel, const void* p, size_t len) {
    const uint8_t* begin = parcel.data();
    const uint8_t* at = static_cast<const uint8_t*>(p);
    return at >= begin && len <= parcel.dataSize() &&
           static_cast<size_t>(at - begin) <= parcel.dataSize() - len;
}

// Runs one reader; `arg` is the operation's high bits.
void runOperation(const Parcel& parcel, uint8_t op, size_t arg, bool hasObjects) {
    const size_t before = parcel.dataPosition();
    switch (op % 16) {
        case 0: {
            int32_t v = 0;
            if (parcel.readInt32(&v) != NO_ERROR) require(parcel.dataPosition() == before);
            break;
        }
        case 1: {
            int64_t v = 0;
            if (parcel.readInt64(&v) != NO_ERROR) require(parcel.dataPosition() == before);
            break;
        }
        case 2: {
            String8 s;
            if (parcel.readString8(&s) != NO_ERROR) {
                require(s.length() == 0 && parcel.dataPosition() == before);
            }
            break;
        }
        case 3: {
            String16 s;
            const status_t status = parcel.readString16(&s);
            if (status != NO_ERROR) require(s.size() == 0);
            if (status != NO_ERROR && status != android::UNEXPECTED_NULL) {
                require(parcel.dataPosition() == before);
            }
            break;
        }
        case 4: {
            size_t len = 0;
            const char16_t* units = parcel.readString16Inplace(&len);
            if (units != nullptr) {
                require(insideData(parcel, units, (len + 1) * sizeof(char16_t)));
                require(units[len] == u'\0');
            }
            break;
        }
        case 5: {
            const char* str = parcel.readCString();
            if (str != nullptr) require(insideData(parcel, str, strlen(str) + 1));
            break;
        }
        case 6: {
            sp<IBinder> binder;
            const status_t status = parcel.readStrongBinder(&binder);
            if (!hasObjects) require(status != NO_ERROR && binder == nullptr);
            if (status != NO_ERROR) require(parcel.dataPosition() == before);
            break;
        }
        case 7: {
            const int fd = parcel.readFileDescriptor();
            if (!hasObjects) require(fd < 0);
            if (fd < 0) require(parcel.dataPosition() == before);
            break;
        }
        case 8:
            (void)parcel.readExceptionCode();
            break;
        case 9:
            if (!parcel.checkInterface(emptyDescriptorBinder().get())) {
                require(parcel.dataPosition() == before);
            }
            break;
        case 10: {
            std::vector<uint8_t> out(arg);
            if (parcel.read(out.data(), arg) != NO_ERROR) require(parcel.dataPosition() == before);
            break;
        }
        case 11: {
            const void* in = parcel.readInplace(arg);
            if (in != nullptr && arg > 0) require(insideData(parcel, in, arg));
            break;
        }
        case 12:
            parcel.setDataPosition(arg * 4);
            break;
        case 13:
            parcel.setDataPosition(before + 1);
            break;
        case 14: {
            uint64_t v = 0;
            if (parcel.readUint64(&v) != NO_ERROR) require(parcel.dataPosition() == before);
            break;
        }
        default:
            (void)parcel.readBool();
            break;
    }
    require(parcel.dataAvail() <= parcel.dataSize());
}

// Rebuilds `parcel` as a received one: objects (null binders) wherever the data holds a
// binder type word at a 4-aligned offset. Refusals are fine; acceptances must be sound.
bool receiveWithObjects(Parcel* parcel, const uint8_t* data, size_t size) {
    std::vector<Parcel::Object> objects;
    for (size_t offset = 0; offset + 4 <= size; offset += 4) {
        uint32_t type;
        memcpy(&type, data + offset, sizeof(type));
        if (type != android::BINDER_TYPE_BINDER && type != android::BINDER_TYPE_HANDLE) continue;
        Parcel::Object object;
        object.offset = offset;
        objects.push_back(object);
    }
    if (parcel->ipcSetDataWithObjects(data, size, std::move(objects)) != NO_ERROR) {
        require(parcel->dataSize() == 0 && parcel->ipcObjectsCount() == 0);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t count = data[0];
    if (size < 1 + count) return 0;
    const uint8_t* ops = data + 1;
    const uint8_t* payload = ops + count;
    const size_t payloadSize = size - 1 - count;

    Parcel parcel;
    bool hasObjects = false;
    if (count > 0 && ops[0] == 0xff) {
        hasObjects = receiveWithObjects(&parcel, payload, payloadSize);
    } else {
        require(parcel.setData(payload, payloadSize) == NO_ERROR);
    }
    for (size_t i = 0; i < count; ++i) runOperation(parcel, ops[i], ops[i] >> 4, hasObjects);
    return 0;
}
