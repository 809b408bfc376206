// Linked into the test programs of the sanitizer build only. SDL loads the GL
// driver for a window and unloads it again, so at exit LeakSanitizer cannot
// name the library that holds the driver's own leftovers, and no suppression
// in .ci/lsan.supp can match them. Libraries therefore stay mapped: dlclose
// here does nothing (this definition in the program comes before libc's).
extern "C" int dlclose(void*) { return 0; }
