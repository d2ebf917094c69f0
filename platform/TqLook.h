#ifndef TQ_LOOK_H
#define TQ_LOOK_H

// The look of the components beyond what Motif gives.
//
// Called from the application's event-loop thread.

#include "TqExport.h"

#include <X11/Intrinsic.h>

namespace tqp {

// A highlight for a widget whose background is `background`: a colour visibly
// lighter than it (darker where the background is already near white),
// allocated on the widget's colormap, so it can be set as the background of
// that widget and of its children. When no colour can be allocated (a full
// colormap), the background itself: the highlight then does not show, but
// nothing fails. The colour cell is kept for the life of the colormap.
TQ_EXPORT Pixel locatePixel(Widget w, Pixel background);

// The highlight colour for a background colour, 16 bits a channel; kept
// apart so that it can be checked on its own.
TQ_EXPORT void locateColor(unsigned short* red, unsigned short* green, unsigned short* blue);

}  // namespace tqp

#endif
