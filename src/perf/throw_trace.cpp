#include "perf/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#ifdef KOLU_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace kolu::perf {
namespace {

constexpr int kMaxFrames = 64;
// Throws remembered per thread: an exception handled while another one is on
// its way out (in a catch block that rethrows) must not hide the first.
constexpr int kRecentThrows = 8;

struct Thrown {
  const void* object = nullptr;  // the exception object the frames belong to
  void* frames[kMaxFrames];
  int count = 0;
};

struct ThreadTrace {
  int scopes = 0;
  int next = 0;
  Thrown recent[kRecentThrows];
};

thread_local ThreadTrace t_trace;

// The object an exception_ptr holds: libstdc++ keeps exactly that pointer.
const void* ThrownObject(const std::exception_ptr& value) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&value), sizeof object);
  return object;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

#ifdef KOLU_HAVE_LIBBACKTRACE
struct Frame {
  std::string function;
  std::string place;
};

void OnError(void*, const char*, int) {}

int OnPc(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frame = static_cast<Frame*>(data);
  // Inlined calls come first; the outermost (last) one names the real frame.
  if (function != nullptr) frame->function = Demangle(function);
  if (file != nullptr) frame->place = std::string(file) + ":" + std::to_string(line);
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) static_cast<Frame*>(data)->function = Demangle(symbol);
}

backtrace_state* State() {
  // Reads the program's own symbol tables (and debug information, when
  // present) on first use; threaded, so reports may come from any thread.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, OnError, nullptr);
  return state;
}
#endif

}  // namespace

ThrowTraceScope::ThrowTraceScope() { ++t_trace.scopes; }
ThrowTraceScope::~ThrowTraceScope() {
  if (--t_trace.scopes > 0) return;
  for (Thrown& t : t_trace.recent) t.object = nullptr;
}

std::string ThrowStack(const std::exception_ptr& value) {
  if (!value) return {};
  const void* object = ThrownObject(value);
  // Newest first: a freed object's address may have been reused since.
  for (int i = 1; i <= kRecentThrows; ++i) {
    const Thrown& t = t_trace.recent[(t_trace.next - i + kRecentThrows) % kRecentThrows];
    // Frame 0 is the throw hook itself.
    if (t.object != nullptr && t.object == object) return SymbolizeFrames(t.frames + 1, t.count - 1);
  }
  return {};
}

std::string SymbolizeFrames(void* const* frames, int count) {
  if (count <= 0) return {};
  std::string out;
#ifdef KOLU_HAVE_LIBBACKTRACE
  if (backtrace_state* state = State()) {
    for (int i = 0; i < count; ++i) {
      // A return address points after its call: look up the call itself.
      const auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
      Frame frame;
      backtrace_pcinfo(state, pc, OnPc, OnError, &frame);
      if (frame.function.empty()) backtrace_syminfo(state, pc, OnSymbol, OnError, &frame);
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      out += address;
      out += ' ';
      out += frame.function.empty() ? "??" : frame.function;
      if (!frame.place.empty()) out += " at " + frame.place;
      out += '\n';
    }
    return out;
  }
#endif
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  for (int i = 0; i < count; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  return out;
}

}  // namespace kolu::perf

// Every throw of the process passes here first. Outside a guarded task it only
// forwards; inside one it records the frames (addresses only, named later).
namespace __cxxabiv1 {
// The GNU spelling: clang takes [[noreturn]] only on the first declaration (cxxabi.h).
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw kReal = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& trace = kolu::perf::t_trace;
  if (trace.scopes > 0) {
    kolu::perf::Thrown& slot = trace.recent[trace.next];
    trace.next = (trace.next + 1) % kolu::perf::kRecentThrows;
    slot.count = backtrace(slot.frames, kolu::perf::kMaxFrames);
    slot.object = object;
  }
  if (kReal == nullptr) std::abort();
  kReal(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
