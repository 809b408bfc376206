/*
 * Calls the Counter and add_numbers declared in util.hh; exits with 3.
 */
#include "util.hh"

int main() {
  Counter counter;
  counter.bump();
  return add_numbers(1, 2);
}
