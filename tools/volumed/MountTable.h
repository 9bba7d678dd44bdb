#pragma once

#include <map>
#include <string>

namespace volumed {

// Mount points by device number ("MAJOR:MINOR"), parsed from the text of /proc/self/mountinfo.
// A device mounted several times maps to its first mount of the file system's root; when every
// mount of it is a bind of a subdirectory, to its first mount.
using MountTable = std::map<std::string, std::string>;

// Lines that do not have the mountinfo shape are skipped. Octal escapes in the mount point
// ("\040" for a blank) are decoded.
MountTable parseMountInfo(const std::string& text);

// Decodes the kernel's octal escapes (a backslash and three octal digits); anything else is kept.
std::string unescapeMountField(const std::string& field);

}  // namespace volumed
