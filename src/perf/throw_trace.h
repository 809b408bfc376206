#pragma once
// The stack of the last exception thrown on this thread while a guarded task
// runs there, taken inside the throw itself, so a crash report names the code
// that failed rather than the place that caught it.

#include <cstddef>
#include <exception>
#include <string>

namespace kolu::perf {

// While one is alive on a thread, every throw on that thread records its stack.
class ThrowTraceScope {
 public:
  ThrowTraceScope();
  ~ThrowTraceScope();
  ThrowTraceScope(const ThrowTraceScope&) = delete;
  ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;
};

// The symbolised stack recorded when `value` was thrown on this thread, one
// frame per line, innermost first; empty when none was recorded for it.
std::string ThrowStack(const std::exception_ptr& value);

// Frames (return addresses) as text, one per line, with function names where
// the program's symbol tables have them.
std::string SymbolizeFrames(void* const* frames, int count);

}  // namespace kolu::perf
