/*
 * Turns a status code into text for messages: codes with a constant give its name, other small
 * negative values are described as negated errno values, and the rest become the bare number.
 */
#include <utils/Errors.h>

#include <string.h>

namespace android {

std::string statusToString(status_t status) {
    switch (status) {
        case OK:
            return "OK";
        case UNKNOWN_ERROR:
            return "UNKNOWN_ERROR";
        case NO_MEMORY:
            return "NO_MEMORY";
        case INVALID_OPERATION:
            return "INVALID_OPERATION";
        case BAD_VALUE:
            return "BAD_VALUE";
        case BAD_TYPE:
            return "BAD_TYPE";
        case NAME_NOT_FOUND:
            return "NAME_NOT_FOUND";
        case PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case NO_INIT:
            return "NO_INIT";
        case ALREADY_EXISTS:
            return "ALREADY_EXISTS";
        case DEAD_OBJECT:
            return "DEAD_OBJECT";
        case FAILED_TRANSACTION:
            return "FAILED_TRANSACTION";
        case BAD_INDEX:
            return "BAD_INDEX";
        case NOT_ENOUGH_DATA:
            return "NOT_ENOUGH_DATA";
        case WOULD_BLOCK:
            return "WOULD_BLOCK";
        case TIMED_OUT:
            return "TIMED_OUT";
        case UNKNOWN_TRANSACTION:
            return "UNKNOWN_TRANSACTION";
        case FDS_NOT_ALLOWED:
            return "FDS_NOT_ALLOWED";
        case UNEXPECTED_NULL:
            return "UNEXPECTED_NULL";
        default:
            break;
    }
    // Linux keeps errno values within 1 to 4095, so only this range is looked up; -5, for example,
    // gives "-5 (Input/output error)".
    if (status < 0 && status > -4096) {
        char text[128];
        // This strerror_r is the GNU one: it may return a static string and leave `text` unused,
        // so the returned pointer must be read.
        const char* description = strerror_r(-status, text, sizeof(text));
        return std::to_string(status) + " (" + description + ")";
    }
    return std::to_string(status);
}

}  // namespace android
