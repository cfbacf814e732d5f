#pragma once
// The worker's side of pool.h: a process started by a ProcessPool serves its requests here,
// after shutting itself in.
//
// Thread safety: for the worker's main thread, once.
#include <functional>
#include <string>

#include "workers/channel.h"

namespace platform::workers {

// What the system-call filter of enter_sandbox() could do on this system.
struct SandboxReport {
  bool filtered = false;  // the filter is in place
  std::string detail;     // why not, when it is not
};

// Shuts this process in, for good, before it reads anything it was not started with:
//   - it is killed when its parent ends;
//   - no new privileges and no core dumps;
//   - a system-call filter (seccomp) refuses what a document reader never needs: new sockets
//     and connections (no network), opening files for writing and changing the file system,
//     starting programs or processes (threads are allowed), signalling other processes,
//     tracing, changing its own limits, and the kernel's administrative calls.
// Files stay readable (libraries load their data lazily). Call it once the process has set up
// what it needs and before its first request.
SandboxReport enter_sandbox();

// Sends `greeting`, then answers each request on descriptor 3 with `handle`'s message until the
// pool closes the channel; each message carries one more part, what the process has used (for
// the pool, which takes it off). Returns the exit status for main: 0 when the channel was closed, 1
// when it broke.
int serve_requests(const Message& greeting, const std::function<Message(Message&&)>& handle);

}  // namespace platform::workers
