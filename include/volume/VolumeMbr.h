#pragma once

#include <stdint.h>

#include <utils/RefBase.h>
#include <utils/String8.h>

namespace volume {

class Volume;

// The MBR (master boot record) sub-record of a volume. Every Volume creates its own and reports
// its path through getMbrPath(); the other fields only travel in the content forms.
//
// Threading: no locks. Concurrent readers are fine; createFromContent needs exclusive use.
class VolumeMbr : public virtual android::RefBase {
public:
    // Four times "unknown", number 0.
    VolumeMbr();
    // Path copied from `mbrPath` (which is not modified); the other texts "unknown", number 0.
    explicit VolumeMbr(android::String8& mbrPath);
    virtual ~VolumeMbr();

    // Content form: four strings (text 1, path, text 3, text 4), then the number as an int32,
    // nothing before, between or after. `content` designates an android::Parcel: writeToContent
    // appends to it (despite the declared constness), createFromContent reads from its current
    // read position and assigns every field, missing values reading as empty strings and 0.
    void writeToContent(const void* content);
    // Reads the content form described above.
    void createFromContent(const void* content);

private:
    // Volume reads and restores the four texts in place for its own content form, and builds
    // its sub-record from a path it owns.
    friend class Volume;

    // As VolumeMbr(String8&), taking over `mbrPath` instead of copying it.
    __attribute__((visibility("hidden"))) explicit VolumeMbr(android::String8&& mbrPath);

    android::String8 mText1;
    android::String8 mPath;
    android::String8 mText3;
    android::String8 mText4;
    int32_t mNumber;
};

}  // namespace volume
