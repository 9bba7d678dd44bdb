/*
 * Keeps the published names with a count of names per handle, and queues the driver commands that
 * each change calls for. Names leave only through dropEntry, which keeps count, death notice and
 * reference in step. The caller must write the queued commands after find and list too, since both
 * may drop names of dead owners.
 */
#include "ServiceRegistry.h"

namespace servicemanager {

bool ServiceRegistry::validName(const std::u16string& name) {
    if (name.empty() || name.size() > 96 || name[0] == u'.') return false;
    for (char16_t c : name) {
        if (c == u'/' || c == 0 || c > 0x7f) return false;
    }
    return true;
}

ServiceRegistry::AddResult ServiceRegistry::add(const std::u16string& name, const Entry& entry,
                                                Commands* commands) {
    if (!validName(name)) return AddResult::kBadName;
    auto existing = mNames.find(name);
    if (existing != mNames.end()) {
        if (existing->second.owner != entry.owner && mAlive(existing->second.owner)) {
            return AddResult::kTaken;
        }
    }
    // Counting the new name before the old entry goes matters when both use one handle: the count
    // runs 1, 2, 1 and never reaches zero, so the death notice stays.
    const bool firstName = mHandleNames[entry.handle]++ == 0;
    commands->push_back({Command::kAcquire, entry.handle});
    if (existing != mNames.end()) dropEntry(existing, commands);
    if (firstName) commands->push_back({Command::kRequestDeath, entry.handle});
    mNames.emplace(name, entry);
    return AddResult::kAdded;
}

const ServiceRegistry::Entry* ServiceRegistry::find(const std::u16string& name,
                                                    Commands* commands) {
    auto it = mNames.find(name);
    if (it == mNames.end()) return nullptr;
    if (!mAlive(it->second.owner)) {
        dropEntry(it, commands);
        return nullptr;
    }
    return &it->second;
}

std::vector<std::u16string> ServiceRegistry::list(int32_t dumpPriority, Commands* commands) {
    dropGone(commands);
    std::vector<std::u16string> names;
    for (const auto& [name, entry] : mNames) {
        if ((entry.dumpPriority & dumpPriority) != 0) names.push_back(name);
    }
    return names;
}

void ServiceRegistry::died(uint32_t handle, Commands* commands) {
    for (auto it = mNames.begin(); it != mNames.end();) {
        // Taken first, because dropEntry erases the element `it` points to.
        auto next = std::next(it);
        if (it->second.handle == handle) dropEntry(it, commands);
        it = next;
    }
}

void ServiceRegistry::dropEntry(std::map<std::u16string, Entry>::iterator it, Commands* commands) {
    // Copied out, since erase invalidates the iterator.
    const uint32_t handle = it->second.handle;
    mNames.erase(it);
    // The last name takes the notice with it.
    if (--mHandleNames[handle] == 0) {
        mHandleNames.erase(handle);
        commands->push_back({Command::kClearDeath, handle});
    }
    commands->push_back({Command::kRelease, handle});
}

void ServiceRegistry::dropGone(Commands* commands) {
    for (auto it = mNames.begin(); it != mNames.end();) {
        auto next = std::next(it);
        if (!mAlive(it->second.owner)) dropEntry(it, commands);
        it = next;
    }
}

}  // namespace servicemanager
