/*
 * Centres a window's rectangle, its expected frame included, cuts it to the free screen area and
 * slides it inside, then takes the frame off again for the widget.
 */
#include "ui/WindowPlace.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace ui
{

QRect PlaceWithin(QSize size, const QRect& over, const QRect& available)
{
    QRect placed(QPoint(0, 0), size);
    placed.moveCenter(over.center());
    if (available.isEmpty())
        return placed;
    // Cut the size before moving: the limits below use the final width and height.
    placed.setWidth(std::min(placed.width(), available.width()));
    placed.setHeight(std::min(placed.height(), available.height()));
    // The top left corner last, so that the title bar stays on the screen.
    placed.moveLeft(std::min(placed.left(), available.right() + 1 - placed.width()));
    // QRect's bottom() is top + height - 1, hence the + 1: in rows 0 to 1079, a window 600 high at
    // 700 moves to 1079 + 1 - 600 = 480.
    placed.moveTop(std::min(placed.top(), available.bottom() + 1 - placed.height()));
    placed.moveLeft(std::max(placed.left(), available.left()));
    placed.moveTop(std::max(placed.top(), available.top()));
    return placed;
}

void PlaceOnScreen(QWidget& window)
{
    QWidget* parent = window.parentWidget() ? window.parentWidget()->window() : nullptr;
    QScreen* screen = parent ? parent->screen() : window.screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Without a parent the margins stay zero and the window is centred on the free area.
    QMargins frame;
    QRect over = available;
    if (parent) {
        const QRect outer = parent->frameGeometry();
        const QRect inner = parent->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
        over = outer;
    }
    const QRect placed = PlaceWithin(window.size().grownBy(frame), over, available);
    // setGeometry() expects the rectangle without the frame.
    window.setGeometry(placed.marginsRemoved(frame));
}

int CaptionWidth(const QString& caption)
{
    const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    constexpr int FrameButtons = 140; // icon, close, maximise and minimise of a common frame
    return title.horizontalAdvance(caption) + FrameButtons;
}

} // namespace ui
