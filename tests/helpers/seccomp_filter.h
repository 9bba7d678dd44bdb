#pragma once

// Seccomp filters of the helper programs, which make chosen system calls of the whole process
// fail as when a resource has run out.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace seccomp_test {

// The architecture this program's system call numbers belong to; 0 where this file does not
// know it, and no filter is set.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Installs `filter` on every thread of this process, for good. False when no such filter can be
// set here (an architecture of kAuditArch 0, or a kernel without seccomp).
template <size_t N>
bool installFilter(sock_filter (&filter)[N]) {
    sock_fprog program = {static_cast<unsigned short>(N), filter};
    return kAuditArch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace seccomp_test

// The first statements of every filter here, in a sock_filter array's initializer: a call made
// under another architecture's numbering (which would name other calls) is allowed, and for the
// rest the call's number is loaded for the statements that follow.
#define SECCOMP_TEST_FILTER_PREFIX                                                 \
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),       \
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ::seccomp_test::kAuditArch, 1, 0), \
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                          \
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))
