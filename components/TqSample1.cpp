/*
 * Prints a fixed line to standard error each time TqSample1 runs.
 */
#include "Tq/TqSample2.h"

#include <cstdio>

void TqSample1() { fputs("Got to TqSample1\n", stderr); }
