#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace android {

// The result of most platform operations: 0 for success, a negative code for failure. Where a
// code has an errno counterpart its value is the negated errno.
typedef int32_t status_t;

enum {
    OK = 0,
    NO_ERROR = OK,

    UNKNOWN_ERROR = (-2147483647 - 1),  // INT32_MIN

    NO_MEMORY = -ENOMEM,
    INVALID_OPERATION = -ENOSYS,
    BAD_VALUE = -EINVAL,
    BAD_TYPE = (UNKNOWN_ERROR + 1),
    NAME_NOT_FOUND = -ENOENT,
    PERMISSION_DENIED = -EPERM,
    NO_INIT = -ENODEV,
    ALREADY_EXISTS = -EEXIST,
    DEAD_OBJECT = -EPIPE,
    FAILED_TRANSACTION = (UNKNOWN_ERROR + 2),
    BAD_INDEX = -EOVERFLOW,
    NOT_ENOUGH_DATA = -ENODATA,
    WOULD_BLOCK = -EWOULDBLOCK,
    TIMED_OUT = -ETIMEDOUT,
    UNKNOWN_TRANSACTION = -EBADMSG,
    FDS_NOT_ALLOWED = (UNKNOWN_ERROR + 7),
    UNEXPECTED_NULL = (UNKNOWN_ERROR + 8),
};

// A readable name for `status`: the constant's name for the codes above ("NO_MEMORY"), otherwise
// the number with its errno text when it is a negated errno ("-5 (Input/output error)"), otherwise
// the number alone.
std::string statusToString(status_t status);

}  // namespace android
