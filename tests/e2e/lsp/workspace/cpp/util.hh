/*
 * Declares an adder and Counter, whose value starts at 0 before bump.
 */
#pragma once

int add_numbers(int a, int b);

struct Counter {
  int value = 0;
  void bump();
};
