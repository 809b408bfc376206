#include "util.hh"

// Grüße 😀 before the error: its columns count UTF-16 units.
int broken() { const char* s = "naïve 😀"; (void)s; return add_numbrs(1, 2); }
