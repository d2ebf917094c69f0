/*
 * Prints a fixed line to standard error each time TqSample2 runs.
 */
#include "Tq/TqSample2.h"

#include <cstdio>

void TqSample2() { fputs("Got to TqSample2\n", stderr); }
