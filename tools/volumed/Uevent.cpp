/*
 * Turns one datagram into a Uevent in a single pass: the first non-empty field has to be the
 * header, later fields fill the property map, and the named members are then copied out of that
 * map. The header is compared with the properties before the event is returned, so a caller gets
 * either a consistent event or nothing.
 */
#include "Uevent.h"

#include <cstring>

namespace volumed {

namespace {

// Splits the buffer at NUL bytes; the last piece need not be terminated.
template <typename Visit>
void forEachField(const char* data, size_t size, Visit visit) {
    size_t start = 0;
    while (start < size) {
        const void* nul = memchr(data + start, '\0', size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
        if (end > start) visit(std::string(data + start, end - start));
        // Without a closing NUL, end equals size, so this steps past size and ends the loop.
        start = end + 1;
    }
}

std::string property(const Uevent& event, const char* key) {
    auto found = event.properties.find(key);
    return found == event.properties.end() ? std::string() : found->second;
}

}  // namespace

std::optional<Uevent> parseUevent(const char* data, size_t size) {
    if (data == nullptr || size == 0) return std::nullopt;
    Uevent event;
    bool first = true;
    bool valid = true;
    forEachField(data, size, [&](const std::string& field) {
        if (first) {
            first = false;
            size_t at = field.find('@');
            if (at == std::string::npos || at == 0 || at + 1 == field.size()) {
                valid = false;
                return;
            }
            event.action = field.substr(0, at);
            event.devpath = field.substr(at + 1);
            return;
        }
        size_t eq = field.find('=');
        // A field without a key is ignored and does not reject the message. Only the first '='
        // splits: "A=b=c" stores "b=c" under "A", and a repeated key keeps its last value.
        if (eq == std::string::npos || eq == 0) return;
        event.properties[field.substr(0, eq)] = field.substr(eq + 1);
    });
    // first is still true when the buffer held nothing but NUL bytes.
    if (first || !valid) return std::nullopt;
    std::string action = property(event, "ACTION");
    std::string devpath = property(event, "DEVPATH");
    if ((!action.empty() && action != event.action) ||
        (!devpath.empty() && devpath != event.devpath)) {
        return std::nullopt;
    }
    event.subsystem = property(event, "SUBSYSTEM");
    event.devname = property(event, "DEVNAME");
    event.devtype = property(event, "DEVTYPE");
    return event;
}

}  // namespace volumed
