/*
 * Has the style draw the button without a caption, then draws the caption over it, centred and
 * word-wrapped in the contents area.
 */
#include "ui/WrapButton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace ui
{

WrapButton::WrapButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void WrapButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only this local copy is emptied; left in, the style would draw the caption as well.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawItemText(area, Qt::AlignCenter | Qt::TextWordWrap, palette(), isEnabled(), text(),
                         QPalette::ButtonText);
}

} // namespace ui
