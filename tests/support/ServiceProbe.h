#pragma once

#include <binder/IBinder.h>
#include <sys/types.h>
#include <utils/StrongPointer.h>

#include <string>
#include <vector>

namespace volume::test {

// What a test can see of a service process from outside: its open descriptors and threads (from
// /proc), and its registry, read through the dump transaction as any admitted client reads it.

// The number of open descriptors of process `pid`, or -1 when it cannot be read.
int openDescriptors(pid_t pid);
// The number of threads of process `pid`, or -1 when it cannot be read.
int threadCount(pid_t pid);

// The text that a dump transaction with `args` makes `service` write; empty when the transaction
// fails. The report is read while the service writes it, so it may be of any length.
std::string remoteDump(const android::sp<android::IBinder>& service,
                       const std::vector<std::string>& args);

// The registrations of a "notifier" dump: their process ids in the order listed, or nothing when
// the text holds no size line. `size`, when given, receives the size line's number (-1 without).
std::vector<int> registeredPids(const std::string& dump, int* size = nullptr);

// The size line of the "notifier" dump of `service` (-1 when the dump fails).
int registrySize(const android::sp<android::IBinder>& service);

}  // namespace volume::test
