#pragma once

#include <string>
#include <vector>

#include "VolumeInfo.h"

namespace volumed {

// The volumes of a simulation file, and what was wrong with the lines that were skipped.
struct SimulateFile {
    Snapshot volumes;                 // in file order
    std::vector<std::string> errors;  // "line N: ..." for every skipped line
};

// Parses a simulation file. One volume per line: its name, then any of the fields
//   uuid=... label=... format=... device=... mount=... mbr=...
// separated by blanks. A value containing blanks is written in double quotes, with a backslash
// before a quote or backslash inside. Blank lines and lines starting with '#' are ignored.
// Defaults: device "/dev/NAME", mbr the device path (a whole disk), everything else "unknown". A
// line with an unknown field, a field given twice, an unterminated quote, an empty name, a name
// holding a control character or a name already used is skipped and reported.
SimulateFile parseSimulateFile(const std::string& text);

}  // namespace volumed
