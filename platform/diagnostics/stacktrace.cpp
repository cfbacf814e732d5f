#include "diagnostics/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace {

constexpr int MAX_FRAMES = 64;

// Return addresses of one stack, innermost first. Plain storage: recording a throw allocates
// nothing.
struct RawTrace {
  std::array<void*, MAX_FRAMES> frames{};
  int size = 0;
};

// Raw frames of the last throw on this thread; symbols are resolved only when a trace is shown.
thread_local RawTrace t_last_trace;
thread_local bool t_has_trace = false;

// Types thrown as ordinary replies (not failures): their throws record no trace.
std::atomic<const std::type_info*> g_untraced[8] = {};

// The frames of the calling stack from the caller of this function's caller outwards.
[[gnu::noinline]] RawTrace capture() {
  constexpr int SKIPPED = 2;  // this function and its caller
  void* all[MAX_FRAMES + SKIPPED];
  const int taken = ::backtrace(all, MAX_FRAMES + SKIPPED);
  RawTrace trace;
  for (int i = SKIPPED; i < taken && trace.size < MAX_FRAMES; ++i) {
    trace.frames[static_cast<std::size_t>(trace.size++)] = all[i];
  }
  return trace;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Set while this thread resolves frames: libbacktrace then sees the program alone (see
// __wrap_dl_iterate_phdr below).
thread_local bool t_resolving = false;

// Symbol resolution. The resolver's state (the program's symbol and line tables) can never be
// freed, so there is one for the whole process, made on first use and used under a lock; a
// thread that shows a trace costs no memory of its own. It covers the program's own code only:
// given every loaded library, libbacktrace would keep their symbol tables too, and the debug
// information of those with detached debug files installed (about 20 MiB for glibc's alone),
// for as long as the process lives. A frame in a library is named by the dynamic linker
// (dladdr: its exported symbol and the library's file).
class Resolver {
 public:
  static Resolver& instance() {
    static Resolver resolver;
    return resolver;
  }

  // "  #<n> <frame>\n" for each frame, a frame being "<function> at <file>:<line>" when the
  // line is known, else "<function> in <module>" (the address in hexadecimal when the function
  // is not known).
  std::string format(const RawTrace& trace) {
    std::string out;
    std::lock_guard lock(mutex_);
    t_resolving = true;
    struct Reset {
      ~Reset() { t_resolving = false; }
    } reset;
    for (int i = 0; i < trace.size; ++i) {
      out += "  #";
      out += std::to_string(i);
      out += ' ';
      out += describe_frame(trace.frames[static_cast<std::size_t>(i)]);
      out += '\n';
    }
    return out;
  }

 private:
  struct FrameInfo {
    std::string function;
    std::string file;
    int line = 0;
  };

  // The state reads the program's tables at its first use, under mutex_ with t_resolving set.
  Resolver() : state_(backtrace_create_state(nullptr, 0, ignore_error, nullptr)) {}

  static void ignore_error(void*, const char*, int) {}

  static int on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& info = *static_cast<FrameInfo*>(data);
    if (file) info.file = file;
    if (function) info.function = function;
    info.line = line;
    return 0;
  }

  static void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t,
                        std::uintptr_t) {
    auto& info = *static_cast<FrameInfo*>(data);
    if (symbol) info.function = symbol;
  }

  // Called with mutex_ held.
  std::string describe_frame(void* address) {
    FrameInfo info;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    if (state_) {
      // The symbol table's name, when there is one, wins over the line table's.
      if (backtrace_pcinfo(state_, pc, on_line, ignore_error, &info) == 0) {
        backtrace_syminfo(state_, pc, on_symbol, ignore_error, &info);
      }
    }
    Dl_info module{};
    const bool in_module = ::dladdr(address, &module) != 0;
    if (info.function.empty() && in_module && module.dli_sname) info.function = module.dli_sname;
    std::string out;
    if (!info.function.empty()) {
      out = demangle(info.function.c_str());
    } else {
      char hex[2 + 2 * sizeof(void*) + 1];
      std::snprintf(hex, sizeof hex, "0x%016jX", static_cast<std::uintmax_t>(pc));
      out = hex;
    }
    if (!info.file.empty() && info.line != 0) {
      out += " at " + info.file + ':' + std::to_string(info.line);
      return out;
    }
    if (in_module && module.dli_fname) {
      out += " in ";
      out += module.dli_fname;
    }
    return out;
  }

  std::mutex mutex_;
  backtrace_state* state_;  // never freed (libbacktrace offers no way to); null when unusable
};

}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*));
int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data);

// libbacktrace learns the loaded modules from dl_iterate_phdr. While the resolver works, only
// the program itself is passed on (its entry has an empty name); every other caller sees all.
int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data) {
  if (!t_resolving) return __real_dl_iterate_phdr(callback, data);
  struct Forward {
    int (*callback)(dl_phdr_info*, std::size_t, void*);
    void* data;
  } forward{callback, data};
  return __real_dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* pass) {
        const auto& f = *static_cast<Forward*>(pass);
        const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        return program ? f.callback(info, size, f.data) : 0;
      },
      &forward);
}

// Records the thrower's stack, then throws as usual.
[[noreturn]] void __wrap___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  bool traced = true;
  for (const auto& slot : g_untraced) {
    const std::type_info* t = slot.load(std::memory_order_relaxed);
    if (t && *t == *type) traced = false;
  }
  if (traced) {
    t_last_trace = capture();
    t_has_trace = true;
  }
  __real___cxa_throw(obj, type, dest);
}
}

namespace platform::diagnostics {

std::string last_throw_trace() {
  return t_has_trace ? Resolver::instance().format(t_last_trace) : current_trace();
}

void do_not_trace(const std::type_info& type) {
  for (auto& slot : g_untraced) {
    const std::type_info* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &type)) return;
    if (expected && *expected == type) return;
  }
}

[[gnu::noinline]] std::string current_trace() {
  return Resolver::instance().format(capture());
}

std::string describe(const std::exception& e) {
  return demangle(typeid(e).name()) + ": " + e.what();
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    return "unknown failure";
  }
}

std::string failure_report(const std::exception_ptr& e) {
  // Rethrowing would overwrite the recorded trace, so take it first.
  std::string trace = last_throw_trace();
  return "Traceback (most recent call first):\n" + trace + describe(e);
}

}  // namespace platform::diagnostics
