#pragma once

// The older umbrella header of the threading primitives.
#include <utils/Condition.h>
#include <utils/Mutex.h>
