#pragma once
// Stack traces for failures.
//
// Linking with this library wraps the C++ runtime's throw routine, so that every exception
// thrown from code of this program records the stack of the throwing thread. A catch block can
// then describe the failure together with the place it was thrown from.
#include <exception>
#include <string>
#include <typeinfo>

namespace platform::diagnostics {

// Frames of the most recent throw on this thread (one frame a line, innermost first), or the
// frames of the caller when nothing was thrown here yet.
std::string last_throw_trace();

// Throws of this exact type record no trace (for exceptions used as ordinary replies).
void do_not_trace(const std::type_info& type);

// Stack of the calling thread, one frame a line.
std::string current_trace();

// "<type>: <message>" of an exception (demangled type name).
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

// The description of a caught failure followed by its stack trace, for a multi-line log record:
// "Traceback (most recent call first):\n<frames>\n<type>: <message>".
std::string failure_report(const std::exception_ptr& e);

}  // namespace platform::diagnostics
