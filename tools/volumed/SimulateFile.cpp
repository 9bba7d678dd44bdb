/*
 * Parses the simulation file line by line into volumes and error texts. Each line is split into
 * words, the first becomes the name and the others set fields, and the name is then checked
 * against those already taken. A bad line adds one error and is skipped, so it never costs the
 * volumes on other lines.
 */
#include "SimulateFile.h"

#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

namespace volumed {

namespace {

// Splits a line into words; quoted parts may contain blanks. Returns nothing on an unterminated
// quote or a dangling backslash.
std::optional<std::vector<std::string>> splitWords(const std::string& line) {
    // The line usb1 label="My \"Disk\"" gives the words usb1 and label=My "Disk". inWord is
    // separate from the text so that a bare "" still counts as a word, an empty one.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Tested before the quote, so that an escaped quote does not end the quoted part. Outside
        // quotes a backslash is an ordinary character.
        if (quoted && c == '\\') {
            if (++i == line.size()) return std::nullopt;
            word += line[i];
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) words.push_back(word), word.clear(), inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inWord) words.push_back(word);
    return words;
}

bool setField(VolumeInfo& volume, const std::string& key, const std::string& value) {
    std::string* field = key == "uuid"     ? &volume.uuid
                         : key == "label"  ? &volume.label
                         : key == "format" ? &volume.format
                         : key == "device" ? &volume.devicePath
                         : key == "mount"  ? &volume.mountPath
                         : key == "mbr"    ? &volume.mbrPath
                                           : nullptr;
    if (field == nullptr) return false;
    *field = value;
    return true;
}

// Why `name` cannot name a volume (it becomes a device path and a line of every listing), or "".
std::string nameProblem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    // Catches a line that starts with a field, such as "uuid=1234", where the name was left out.
    if (name.find('=') != std::string::npos) return "the line must start with a name";
    // The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up would pass for a
    // control character.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            char text[64];
            snprintf(text, sizeof text, "the name contains the control character 0x%02x", c);
            return text;
        }
    }
    return "";
}

// Builds the volume of one line's words, or returns the reason it cannot.
std::string parseVolume(const std::vector<std::string>& words, VolumeInfo& volume) {
    // words[0] exists because the caller skips blank lines, using the same blanks as splitWords.
    // The empty device and mbr mean "not given" until the defaults are filled in below.
    volume = VolumeInfo{words[0], kUnknown, kUnknown, kUnknown, "", kUnknown, ""};
    if (std::string problem = nameProblem(volume.name); !problem.empty()) return problem;
    std::set<std::string> given;
    for (size_t i = 1; i < words.size(); ++i) {
        // Only the first '=' separates, so "label=a=b" sets the label to "a=b".
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) return "expected key=value, got \"" + words[i] + "\"";
        std::string key = words[i].substr(0, eq);
        if (!setField(volume, key, words[i].substr(eq + 1))) {
            return "unknown field \"" + key + "\"";
        }
        // The second value has already overwritten the first here, which does no harm because the
        // caller discards the volume when a problem is returned.
        if (!given.insert(key).second) return "the field \"" + key + "\" is given twice";
    }
    // The device must be settled before mbr, which copies it: "usb1" alone gets /dev/usb1 for
    // both.
    if (volume.devicePath.empty()) volume.devicePath = "/dev/" + volume.name;
    if (volume.mbrPath.empty()) volume.mbrPath = volume.devicePath;
    return std::string();
}

}  // namespace

SimulateFile parseSimulateFile(const std::string& text) {
    SimulateFile file;
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    // Blank and comment lines are counted too, so the reported number matches the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string where = "line " + std::to_string(number) + ": ";
        auto words = splitWords(line);
        if (!words) {
            file.errors.push_back(where + "unterminated quote");
            continue;
        }
        VolumeInfo volume;
        std::string problem = parseVolume(*words, volume);
        // A name is taken only by a line that parsed: after a faulty line for "a", a later correct
        // "a" is accepted.
        if (problem.empty() && !names.insert(volume.name).second) {
            problem = "the name \"" + volume.name + "\" is already used";
        }
        if (!problem.empty()) {
            file.errors.push_back(where + problem);
            continue;
        }
        file.volumes.push_back(volume);
    }
    return file;
}

}  // namespace volumed
