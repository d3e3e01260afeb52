#pragma once

#include <QRect>
#include <QString>

class QWidget;

namespace ui
{

// Where a new window of `size` (its frame included) goes: centred on `over`
// (the main window's frame), then moved, and shrunk where it is larger, so
// that it lies whole within `available`, the part of the screen that panels
// and docks leave free. An empty `available` leaves the window centred.
QRect PlaceWithin(QSize size, const QRect& over, const QRect& available);

// Places a new top-level window, before it is first shown, over the window
// of its parent and within the available geometry of that window's screen.
// The window manager's frame is taken to be as thick as the parent's; the
// window's own frame is not known before it is shown.
void PlaceOnScreen(QWidget& window);

// How wide a window must be for the title bar to show `caption` whole beside
// the frame's icon and buttons.
int CaptionWidth(const QString& caption);

} // namespace ui
