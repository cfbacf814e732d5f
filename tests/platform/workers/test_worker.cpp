// A worker for the pool's tests: shuts itself in, then answers requests whose first part names
// what to do.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "workers/worker.h"

using platform::workers::Message;

namespace {

// Reads errno as the last failed call left it, so call it straight after the system call. The file
// and socket branches below build their answer before close(), which could overwrite errno.
std::string result(int rc) {
  return rc < 0 ? std::string("refused: ") + std::strerror(errno) : "allowed";
}

Message handle(Message&& request) {
  const std::string what = request.empty() ? "" : request[0];
  const std::string arg = request.size() > 1 ? request[1] : "";
  if (what == "echo") return request;
  if (what == "sleep") {
    // pause() returns once a signal has been handled, so it has to be called again and again.
    for (;;) pause();
  }
  if (what == "spin") {
    std::atomic<unsigned long> spins{0};
    // Burns CPU time, unlike "sleep". The atomic add also counts as progress, which C++ wants of a
    // loop that never ends.
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  if (what == "crash") {
    // Past any handler a sanitizer's run-time installed: a plain crash.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (what == "exit") _exit(std::stoi(arg));
  if (what == "alloc") {
    try {
      // The fill writes each byte, so the request costs real memory and CPU time and not just
      // address space.
      std::vector<char> block(std::stoull(arg), 'x');
      return {"allocated"};
    } catch (const std::bad_alloc&) {
      return {"bad_alloc"};
    }
  }
  // Parts after the size are ignored, which lets a test pad the request to make it large.
  if (what == "reply") return {std::string(std::stoull(arg), 'r')};
  if (what == "read") {
    const int fd = ::open(arg.c_str(), O_RDONLY);
    const std::string r = result(fd);
    if (fd >= 0) ::close(fd);
    return {r};
  }
  if (what == "write") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string r = result(fd);
    if (fd >= 0) ::close(fd);
    return {r};
  }
  if (what == "unlink") return {result(::unlink(arg.c_str()))};
  if (what == "socket") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::string r = result(fd);
    if (fd >= 0) ::close(fd);
    return {r};
  }
  if (what == "exec") {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    // execv returns only when it fails. Had it been allowed, /bin/true would replace this process
    // and no reply would come.
    return {result(::execv("/bin/true", argv))};
  }
  if (what == "fork") {
    const pid_t pid = ::fork();
    // The child leaves at once, or it would carry on as a second worker answering the same
    // request.
    if (pid == 0) _exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return {result(pid)};
  }
  if (what == "thread") {
    std::string seen;
    std::thread t([&] { seen = "ran"; });
    t.join();
    return {seen};
  }
  // Signal 0 delivers nothing and only checks whether the signal could be sent.
  if (what == "signal-parent") return {result(::kill(::getppid(), 0))};
  if (what == "pid") return {std::to_string(::getpid())};
  return {"unknown request"};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Comes before the sandbox and the greeting, so whoever started this worker hears nothing and
  // has to give up by itself.
  if (mode == "silent") {
    for (;;) pause();
  }
  const auto sandbox = platform::workers::enter_sandbox();
  return platform::workers::serve_requests(
      {"hello", sandbox.filtered ? "filtered" : "unfiltered: " + sandbox.detail}, handle);
}
