#include "workers/worker.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::workers {
namespace {

constexpr int CHANNEL_FD = 3;
// The most a request may be; the address-space limit bounds it in practice.
constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 40;

struct FilterRelease {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// Adds `rule`; false (with `failure` set) when the kernel or library does not know the call.
bool refuse(scmp_filter_ctx ctx, int error, int call, std::string& failure,
            std::vector<scmp_arg_cmp> args = {}) {
  const int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(error), call,
                                        static_cast<unsigned>(args.size()), args.data());
  if (rc != 0 && failure.empty()) failure = std::string("rule: ") + std::strerror(-rc);
  return rc == 0;
}

std::string install_filter() {
  std::unique_ptr<void, FilterRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return "seccomp_init failed";
  scmp_filter_ctx f = ctx.get();
  std::string failure;
  // No network: no new sockets, no connections on any.
  for (int call : {SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                   SCMP_SYS(accept), SCMP_SYS(accept4)}) {
    refuse(f, EACCES, call, failure);
  }
  // No writes to the file system: opening for writing or creating, and every call that
  // changes names, contents or attributes of files.
  for (unsigned flag : {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC),
                        unsigned(O_TMPFILE & ~O_DIRECTORY)}) {
    refuse(f, EACCES, SCMP_SYS(openat), failure, {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)});
    refuse(f, EACCES, SCMP_SYS(open), failure, {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  // openat2 takes its flags in a structure a filter cannot read; callers fall back to openat.
  refuse(f, ENOSYS, SCMP_SYS(openat2), failure);
  for (int call :
       {SCMP_SYS(creat),        SCMP_SYS(truncate),     SCMP_SYS(ftruncate), SCMP_SYS(unlink),
        SCMP_SYS(unlinkat),     SCMP_SYS(rename),       SCMP_SYS(renameat),  SCMP_SYS(renameat2),
        SCMP_SYS(mkdir),        SCMP_SYS(mkdirat),      SCMP_SYS(rmdir),     SCMP_SYS(link),
        SCMP_SYS(linkat),       SCMP_SYS(symlink),      SCMP_SYS(symlinkat), SCMP_SYS(mknod),
        SCMP_SYS(mknodat),      SCMP_SYS(chmod),        SCMP_SYS(fchmod),    SCMP_SYS(fchmodat),
        SCMP_SYS(chown),        SCMP_SYS(fchown),       SCMP_SYS(fchownat),  SCMP_SYS(lchown),
        SCMP_SYS(utime),        SCMP_SYS(utimes),       SCMP_SYS(utimensat), SCMP_SYS(futimesat),
        SCMP_SYS(setxattr),     SCMP_SYS(lsetxattr),    SCMP_SYS(fsetxattr), SCMP_SYS(removexattr),
        SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr), SCMP_SYS(fallocate)}) {
    refuse(f, EACCES, call, failure);
  }
  // No programs or processes: threads are clones that share the address space. clone3 passes
  // its flags in memory, so it is refused as unknown and the C library falls back to clone.
  refuse(f, EPERM, SCMP_SYS(execve), failure);
  refuse(f, EPERM, SCMP_SYS(execveat), failure);
  refuse(f, EPERM, SCMP_SYS(fork), failure);
  refuse(f, EPERM, SCMP_SYS(vfork), failure);
  refuse(f, ENOSYS, SCMP_SYS(clone3), failure);
  refuse(f, EPERM, SCMP_SYS(clone), failure,
         {SCMP_A0(SCMP_CMP_MASKED_EQ, unsigned(CLONE_THREAD), 0)});
  // Signals only to itself (abort() and raise() signal their own thread).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  refuse(f, EPERM, SCMP_SYS(kill), failure, {SCMP_A0(SCMP_CMP_NE, self, 0)});
  refuse(f, EPERM, SCMP_SYS(tgkill), failure, {SCMP_A0(SCMP_CMP_NE, self, 0)});
  refuse(f, EPERM, SCMP_SYS(rt_sigqueueinfo), failure, {SCMP_A0(SCMP_CMP_NE, self, 0)});
  refuse(f, EPERM, SCMP_SYS(rt_tgsigqueueinfo), failure, {SCMP_A0(SCMP_CMP_NE, self, 0)});
  refuse(f, EPERM, SCMP_SYS(tkill), failure);
  // Its limits stay as its parent set them.
  refuse(f, EPERM, SCMP_SYS(setrlimit), failure);
  refuse(f, EPERM, SCMP_SYS(prlimit64), failure);
  // Tracing, other processes' memory, and the kernel's administration.
  for (int call : {SCMP_SYS(ptrace),
                   SCMP_SYS(process_vm_readv),
                   SCMP_SYS(process_vm_writev),
                   SCMP_SYS(pidfd_open),
                   SCMP_SYS(pidfd_getfd),
                   SCMP_SYS(pidfd_send_signal),
                   SCMP_SYS(mount),
                   SCMP_SYS(umount2),
                   SCMP_SYS(pivot_root),
                   SCMP_SYS(chroot),
                   SCMP_SYS(setns),
                   SCMP_SYS(unshare),
                   SCMP_SYS(bpf),
                   SCMP_SYS(perf_event_open),
                   SCMP_SYS(keyctl),
                   SCMP_SYS(add_key),
                   SCMP_SYS(request_key),
                   SCMP_SYS(init_module),
                   SCMP_SYS(finit_module),
                   SCMP_SYS(delete_module),
                   SCMP_SYS(kexec_load),
                   SCMP_SYS(reboot),
                   SCMP_SYS(swapon),
                   SCMP_SYS(swapoff),
                   SCMP_SYS(acct),
                   SCMP_SYS(settimeofday),
                   SCMP_SYS(clock_settime),
                   SCMP_SYS(sethostname),
                   SCMP_SYS(setdomainname),
                   SCMP_SYS(userfaultfd),
                   SCMP_SYS(io_uring_setup)}) {
    refuse(f, EPERM, call, failure);
  }
  if (!failure.empty()) return failure;
  const int rc = seccomp_load(f);
  if (rc != 0) return std::string("seccomp_load: ") + std::strerror(-rc);
  return {};
}

}  // namespace

SandboxReport enter_sandbox() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above: then this process was handed to init.
  if (::getppid() == 1) ::_exit(1);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0);
  SandboxReport report;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    report.detail = std::string("no_new_privs: ") + std::strerror(errno);
    return report;
  }
  report.detail = install_filter();
  report.filtered = report.detail.empty();
  return report;
}

int serve_requests(const Message& greeting, const std::function<Message(Message&&)>& handle) {
  // Each message ends with what the process has used so far: the pool sets the CPU limit of the
  // next request from it, and replaces a worker that has grown large.
  const auto send = [](const Message& message) {
    std::vector<std::string_view> parts(message.begin(), message.end());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const unsigned long long cpu_us =
        static_cast<unsigned long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
        static_cast<unsigned long long>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const std::string used =
        std::to_string(cpu_us) + " " + std::to_string(static_cast<long long>(usage.ru_maxrss));
    parts.push_back(used);
    send_message(CHANNEL_FD, parts);
  };
  try {
    send(greeting);
    for (;;) {
      Message request;
      try {
        request = receive_message(CHANNEL_FD, MAX_REQUEST_BYTES);
      } catch (const ChannelError& e) {
        return e.kind() == ChannelError::Kind::closed ? 0 : 1;
      }
      send(handle(std::move(request)));
    }
  } catch (const ChannelError&) {
    return 1;
  }
}

}  // namespace platform::workers
