/*
 * Defines util.hh's adder and Counter::bump, which adds one to value.
 */
#include "util.hh"

int add_numbers(int a, int b) { return a + b; }

void Counter::bump() { ++value; }
