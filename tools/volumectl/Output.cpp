/*
 * Turns volumes and event codes into text, either JSON or plain. readVolume first copies a volume
 * into a simple record, and the formatters work on that record alone. JSON values go through
 * jsonString, which makes a valid literal out of arbitrary bytes, while the table and the detail
 * lines pass the bytes on unchanged. Nothing here prints or keeps state between calls: the results
 * go back to the caller, who writes them.
 */
#include "Output.h"

#include <algorithm>
#include <cstdio>

namespace volumectl {

// The values are matched to the fields of VolumeFields by position, and all are strings, so a
// swapped pair would still compile.
VolumeFields readVolume(const android::sp<volume::VolumeItf>& volume) {
    return {volume->getName().c_str(),       volume->getUuid().c_str(),
            volume->getLabel().c_str(),      volume->getFormat().c_str(),
            volume->getAccessPath().c_str(), volume->getDevicePath().c_str(),
            volume->getMountPath().c_str(),  volume->getMbrPath().c_str()};
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[i] (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one.
size_t utf8SequenceLength(const std::string& text, size_t i) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte under 0xa0 would encode something below U+0800, which fits in
        // two bytes; after 0xed one above 0x9f would give a surrogate, from U+D800 on.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

constexpr const char kReplacementCharacter[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                // Only this byte is used up, and the next one is tried as a new start, so e2 82 at
                // the end of the text gives two replacements.
                out += kReplacementCharacter;
            } else {
                out.append(text, i, length);
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string volumeJson(const VolumeFields& v) {
    const std::pair<const char*, const std::string*> fields[] = {
            {"name", &v.name},
            {"uuid", &v.uuid},
            {"label", &v.label},
            {"format", &v.format},
            {"accessPath", &v.accessPath},
            {"devicePath", &v.devicePath},
            {"mountPath", &v.mountPath},
            {"mbrPath", &v.mbrPath},
    };
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (out.size() > 1) out += ",";
        out += jsonString(key) + ":" + jsonString(*value);
    }
    return out + "}";
}

std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    auto line = [&](const std::vector<std::string>& row) {
        std::string out;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            out += row[i];
            // measure() must have seen the row first, or the subtraction could wrap around. In a
            // column of width 5 the cell "0" gets 5 - 1 + 2 = 6 blanks; the last cell of a row
            // gets none.
            if (i + 1 < row.size()) out += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(header);
    for (const auto& row : rows) out += line(row);
    return out;
}

// The order must match volumeTableRow, since nothing else ties a heading to its value.
std::vector<std::string> volumeTableHeader() {
    return {"INDEX", "NAME", "FORMAT", "LABEL", "UUID", "ACCESS", "DEVICE", "MOUNT", "MBR"};
}

std::vector<std::string> volumeTableRow(size_t index, const VolumeFields& v) {
    return {std::to_string(index), v.name,       v.format,    v.label,  v.uuid,
            v.accessPath,          v.devicePath, v.mountPath, v.mbrPath};
}

std::string formatVolumeDetails(const VolumeFields& v) {
    const std::pair<const char*, const std::string*> fields[] = {
            {"name", &v.name},
            {"uuid", &v.uuid},
            {"label", &v.label},
            {"format", &v.format},
            {"access path", &v.accessPath},
            {"device path", &v.devicePath},
            {"mount path", &v.mountPath},
            {"mbr path", &v.mbrPath},
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        std::string name = std::string(key) + ":";
        // The longest names, such as "device path:", have 12 characters and get 1 blank, while
        // "name:" gets 8. A name over 13 characters, colon included, would make the unsigned
        // difference wrap.
        out += name + std::string(13 - name.size(), ' ') + *value + "\n";
    }
    return out;
}

std::string eventCodeName(unsigned int code) {
    switch (code) {
        case 1:
            return "mounted";
        case 2:
            return "unmounted";
        default:
            // For an empty name the plain watch line leaves out the parentheses, and the JSON line
            // carries an empty string.
            return "";
    }
}

}  // namespace volumectl
