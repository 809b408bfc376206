// Compiled into every sanitized program, so its options hold however it is started.
// Options given in the environment come after these and win.
extern "C" {

// The first report stops the program, and its exit code fails the test.
const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Leaks inside system libraries that the tests load but do not own.
const char* __lsan_default_suppressions() {
  return
      // Mesa and fontconfig keep their caches until exit.
      "leak:libfontconfig\n"
      "leak:libGLX_mesa\n"
      "leak:libgallium\n"
      // SDL's video set-up opens libdbus (screensaver, input methods), which keeps its
      // connection buffers until exit; our own bus code is sd-bus.
      "leak:libdbus-1.so\n";
}

// SDL loads the GL driver for a window and unloads it again, and at exit LeakSanitizer
// could no longer name the library behind the driver's leftovers for the list above.
// So libraries stay mapped: this dlclose, in the program, comes before libc's.
int dlclose(void* /*handle*/) noexcept { return 0; }
}
