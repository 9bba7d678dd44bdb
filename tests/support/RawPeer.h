#pragma once

// A peer that speaks the transport's wire format by hand on a raw socket, for tests that play a
// hostile client, and readings of another process's resources from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/binder/rpc/FrameCodec.h"

namespace volume::test {

// A connection to the service socket at `path`; -1 on failure. The caller closes it.
int connectRaw(const std::string& path);
// A socket listening at `path` (which must not exist yet) with room for `backlog` pending
// connections; -1 on failure. The caller closes it and removes the path.
int listenRaw(const std::string& path, int backlog);
// Sends a hello with `role` for the session `token`; for roles that are answered, waits for
// the answer (bounded). False when either fails.
bool sayHello(int fd, uint64_t token, android::rpc::ChannelRole role);
// Writes all of `bytes` (never raising SIGPIPE: the service drops connections on purpose).
bool sendAll(int fd, const void* bytes, size_t size);
// sendAll from a child forked for it, which exits when done. The child's pid once it has
// written everything and exited, else -1. Only the raw write runs in the child.
pid_t sendAllFromChild(int fd, const void* bytes, size_t size);
// Writes `bytes` with `fdCount` descriptors (of /dev/null) beside them, in one sendmsg.
bool sendWithFds(int fd, const std::vector<uint8_t>& bytes, int fdCount);
// The bytes of a call of `code` to object 0 carrying `data` (no objects).
std::vector<uint8_t> callFrame(uint32_t code, const std::vector<uint8_t>& data);
// Reads one frame (header and body) within `timeout`; false on end of stream or timeout.
bool readFrame(int fd, android::rpc::FrameHeader* header, std::vector<uint8_t>* body,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// readFrame, and true only for a frame of `type`.
bool readFrameOfType(int fd, android::rpc::FrameType type, android::rpc::FrameHeader* header,
                     std::vector<uint8_t>* body);
// True when the peer shuts the connection down within `timeout`, unread data or not.
bool droppedByPeer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends `bytes` from `from` on to each of `fds` a byte at a time, in rounds: one byte to each
// connection still open, then up to `gap` waiting for one of them to be shut down. Stops after
// `bound` or at the end of the bytes; returns how many connections were still open then.
size_t dribbleUntilDropped(const std::vector<int>& fds, const std::vector<uint8_t>& bytes,
                           size_t from, std::chrono::microseconds gap,
                           std::chrono::milliseconds bound);

// Open descriptors, threads, resident memory (KiB) and CPU time (ms) of process `pid`.
size_t fdCountOf(pid_t pid);
size_t threadCountOf(pid_t pid);
size_t residentKbOf(pid_t pid);
long cpuMillisOf(pid_t pid);

}  // namespace volume::test
