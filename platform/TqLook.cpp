/*
 * locateColor lightens each channel 40 % toward white, or darkens each one by 15 % when all three
 * are near white. locatePixel reads the background's RGB from the widget's colormap, passes it
 * through locateColor and allocates the result. Whenever there is no colormap or no colour can be
 * allocated, it falls back to the background pixel.
 */
#include "TqLook.h"

#include <X11/StringDefs.h>

namespace tqp {

namespace {

// Channels above this count as near white: lightening them would not show.
constexpr unsigned NEAR_WHITE = 0xe600;

}  // namespace

void locateColor(unsigned short* red, unsigned short* green, unsigned short* blue)
{
    unsigned short* channels[] = {red, green, blue};
    bool nearWhite = true;
    // Near white only when all three channels are at or above 0xe600.
    for (unsigned short* c : channels)
        nearWhite = nearWhite && *c >= NEAR_WHITE;
    for (unsigned short* c : channels) {
        if (nearWhite)
            *c = static_cast<unsigned short>(*c * 17u / 20u);  // 15 % darker
        else
            *c = static_cast<unsigned short>(*c + (0xffffu - *c) * 2u / 5u);  // 40 % toward white
    }
}

Pixel locatePixel(Widget w, Pixel background)
{
    if (!w)
        return background;
    Colormap colormap = None;
    XtVaGetValues(w, XtNcolormap, &colormap, NULL);
    if (colormap == None)
        return background;
    XColor color;
    color.pixel = background;
    XQueryColor(XtDisplay(w), colormap, &color);
    locateColor(&color.red, &color.green, &color.blue);
    color.flags = DoRed | DoGreen | DoBlue;
    // If allocation fails, the background is returned, so the highlight simply does not show.
    if (!XAllocColor(XtDisplay(w), colormap, &color))
        return background;
    return color.pixel;
}

}  // namespace tqp
