#pragma once

#include <QPushButton>

namespace ui
{

// A push button whose caption wraps over several lines within the button, as
// the settings page's two wide captions need. The caption stays the exact text
// (for the accessibility interface too); only the drawing wraps it.
class WrapButton : public QPushButton
{
    Q_OBJECT
public:
    explicit WrapButton(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace ui
