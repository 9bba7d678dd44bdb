#pragma once

// The names the service manager keeps, and their rules, apart from the driver:
//   - a name is 1 to 96 bytes, does not start with '.' and holds no '/';
//   - a name held by a live process is not taken over by another process (the holder itself may
//     publish a new object under it);
//   - a dead holder's names go: on its death notice, or as soon as its process is seen gone.
//
// Handles: each name holds one strong reference on its handle, and each handle one death notice
// while any name holds it. The registry says which driver commands that takes (Commands) and the
// caller writes them. One thread at a time.

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace servicemanager {

// One thing the registry asks of the driver about a handle.
struct Command {
    enum Op {
        kAcquire,       // BC_ACQUIRE
        kRequestDeath,  // BC_REQUEST_DEATH_NOTIFICATION, cookie = handle
        kClearDeath,    // BC_CLEAR_DEATH_NOTIFICATION, cookie = handle
        kRelease,       // BC_RELEASE
    } op;
    uint32_t handle;
};
// Written to the driver in this order: a new reference is taken before an old one on the same
// handle goes, and a notice is cleared while its handle is still held.
using Commands = std::vector<Command>;

class ServiceRegistry {
public:
    enum class AddResult { kAdded, kBadName, kTaken };

    struct Entry {
        uint32_t handle;
        pid_t owner;
        int32_t stability;
        int32_t dumpPriority;
    };

    // `alive(pid)` says whether a process still exists.
    explicit ServiceRegistry(std::function<bool(pid_t)> alive) : mAlive(std::move(alive)) {}

    static bool validName(const std::u16string& name);

    AddResult add(const std::u16string& name, const Entry& entry, Commands* commands);
    // The entry of `name`, or null when there is none (or its holder is gone).
    const Entry* find(const std::u16string& name, Commands* commands);
    // The names whose dump priority meets `dumpPriority`, sorted.
    std::vector<std::u16string> list(int32_t dumpPriority, Commands* commands);
    // The owner of `handle` died: its names go.
    void died(uint32_t handle, Commands* commands);

private:
    void dropEntry(std::map<std::u16string, Entry>::iterator it, Commands* commands);
    void dropGone(Commands* commands);

    std::function<bool(pid_t)> mAlive;
    std::map<std::u16string, Entry> mNames;
    std::map<uint32_t, int> mHandleNames;  // names per handle
};

}  // namespace servicemanager
