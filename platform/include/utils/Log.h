#pragma once

// The older include path of the logging macros.
#include <log/log.h>
