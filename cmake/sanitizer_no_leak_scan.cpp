// Linked into kolu and kvt in a sanitizer build. The end-to-end tests start them
// over and over, and the leak scan at each exit costs a tenth of a second; their
// code is scanned for leaks by its unit tests.
extern "C" int __lsan_is_turned_off() { return 1; }
