#include "diagnostics/stacktrace.h"

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace {

// Raw frames of the last throw on this thread; symbols are resolved only when a trace is shown.
thread_local boost::stacktrace::stacktrace t_last_trace{0, 0};
thread_local bool t_has_trace = false;

// Types thrown as ordinary replies (not failures): their throws record no trace.
std::atomic<const std::type_info*> g_untraced[8] = {};

std::string format_frames(const boost::stacktrace::stacktrace& trace, std::size_t skip) {
  std::ostringstream out;
  std::size_t shown = 0;
  for (std::size_t i = skip; i < trace.size(); ++i) {
    out << "  #" << shown++ << ' ' << trace[i] << '\n';
  }
  return out.str();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*));

// Records the thrower's stack, then throws as usual.
[[noreturn]] void __wrap___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  bool traced = true;
  for (const auto& slot : g_untraced) {
    const std::type_info* t = slot.load(std::memory_order_relaxed);
    if (t && *t == *type) traced = false;
  }
  if (traced) {
    try {
      t_last_trace = boost::stacktrace::stacktrace(1, 64);
      t_has_trace = true;
    } catch (...) {
      t_has_trace = false;
    }
  }
  __real___cxa_throw(obj, type, dest);
}
}

namespace platform::diagnostics {

std::string last_throw_trace() {
  return t_has_trace ? format_frames(t_last_trace, 0) : current_trace();
}

void do_not_trace(const std::type_info& type) {
  for (auto& slot : g_untraced) {
    const std::type_info* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &type)) return;
    if (expected && *expected == type) return;
  }
}

std::string current_trace() { return format_frames(boost::stacktrace::stacktrace(), 1); }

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
