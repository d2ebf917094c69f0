#ifndef TQ_GLW_H
#define TQ_GLW_H

// Debian's GLw header declares its widget classes with GLAPI, which Mesa
// defines without `extern`: in C++ that would define them as NULL and hide
// the library's own. Include the drawing area only through this header.
#include <GL/gl.h>
#undef GLAPI
#define GLAPI extern
#include <GL/GLwMDrawA.h>

#endif
