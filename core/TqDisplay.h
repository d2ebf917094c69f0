#ifndef TQ_DISPLAY_H
#define TQ_DISPLAY_H

// The display the application object opened, which every component draws on;
// none before it is opened.

#include "TqApp.h"

namespace tqcore {

inline Display* display() { return theApplication ? theApplication->display() : nullptr; }

}  // namespace tqcore

#endif
