#ifndef TQ_SAMPLE2_H
#define TQ_SAMPLE2_H

#include "TqExport.h"

// Diagnostics: each writes one fixed line to standard error.
extern "C" TQ_EXPORT void TqSample1();
extern "C" TQ_EXPORT void TqSample2();

#endif
