#include "Output.h"

#include <algorithm>
#include <cstdio>

namespace volumectl {

VolumeFields readVolume(const android::sp<volume::VolumeItf>& volume) {
    return {volume->getName().c_str(),       volume->getUuid().c_str(),
            volume->getLabel().c_str(),      volume->getFormat().c_str(),
            volume->getAccessPath().c_str(), volume->getDevicePath().c_str(),
            volume->getMountPath().c_str(),  volume->getMbrPath().c_str()};
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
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
            if (i + 1 < row.size()) out += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        return out + "\n";
    };
    std::string out = line(header);
    for (const auto& row : rows) out += line(row);
    return out;
}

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
            return "";
    }
}

}  // namespace volumectl
