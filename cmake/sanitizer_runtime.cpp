// Linked into every program of a sanitizer build: the runtime's defaults live in
// the program, so a test, the real kolu started by an end-to-end case, and a
// helper it starts all stop on the first report, whatever environment they get.
// Options set in the environment still come after these and win.
#include <dlfcn.h>

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Leaks inside system libraries that the programs load but do not own.
const char* __lsan_default_suppressions() {
  return
      // Mesa and fontconfig keep their caches until exit.
      "leak:libfontconfig\n"
      "leak:libGLX_mesa\n"
      "leak:libgallium\n"
      // SDL's video init opens libdbus (screensaver, IME) and libdbus keeps its
      // connection buffers until exit; we do not use libdbus ourselves (sd-bus).
      "leak:libdbus-1.so\n";
}

// SDL loads the GL driver for a window and unloads it again, so at exit
// LeakSanitizer could not name the library that holds the driver's own
// leftovers, and no suppression above would match them. Libraries therefore
// stay mapped: dlclose does nothing (this definition in the program comes
// before libc's).
int dlclose(void* /*handle*/) noexcept { return 0; }
}
