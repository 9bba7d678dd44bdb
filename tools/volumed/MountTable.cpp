/*
 * Reduces mountinfo text to one mount point per device, in a single pass where a later line
 * replaces an earlier one only if it is the device's first mount of the file-system root.
 */
#include "MountTable.h"

#include <set>
#include <sstream>
#include <vector>

namespace volumed {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

std::vector<std::string> splitBlanks(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    while (stream >> field) fields.push_back(field);
    return fields;
}

// Accepts "8:1" but not "8:", ":1" or "8:1:2", whose second colon fails the digit test.
bool looksLikeDeviceNumber(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

}  // namespace

std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            // Three bits per digit: "\040" gives 0, 4 << 3 and 0, which is 32, a blank.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

MountTable parseMountInfo(const std::string& text) {
    // Fields: id parent MAJ:MIN root mountpoint options [optional...] - fstype source superopts
    MountTable table;
    std::set<std::string> fromRoot;  // devices whose entry is a mount of the file-system root
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = splitBlanks(line);
        if (fields.size() < 6 || !looksLikeDeviceNumber(fields[2])) continue;
        const std::string& device = fields[2];
        bool isRoot = fields[3] == "/";
        // With a bind of /data at /a, then root mounts at /b and /c, the table takes /a, replaces
        // it with /b and keeps /b.
        if (table.count(device) && (fromRoot.count(device) || !isRoot)) continue;
        // Decoded only after the split, so a blank within the mount point cannot break the field
        // count.
        table[device] = unescapeMountField(fields[4]);
        if (isRoot) fromRoot.insert(device);
    }
    return table;
}

}  // namespace volumed
