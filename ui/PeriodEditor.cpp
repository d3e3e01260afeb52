/*
 * A spin box over whole numbers that keeps its value as the text of its line edit. Value() parses
 * that text afresh on each call and applies the maximum, while stepBy() goes the other way and
 * writes the new number back as text. Since typing, SetText and stepping all end in the line edit,
 * its textChanged signal alone feeds Changed().
 */
#include "ui/PeriodEditor.h"

#include <QLineEdit>
#include <limits>

namespace ui
{

namespace
{

// Expects digits only, as validate() lets them through; an empty text gives 0.
qint64 digitsValue(const QString& text)
{
    constexpr qint64 top = std::numeric_limits<qint64>::max();
    qint64 v = 0;
    for (QChar c : text) {
        const int d = c.unicode() - '0';
        // Tests before multiplying, so v never overflows: at 922337203685477580 a further 7 still
        // fits exactly, and an 8 returns top.
        if (v > (top - d) / 10)
            return top;
        v = v * 10 + d;
    }
    return v;
}

} // namespace

PeriodEditor::PeriodEditor(QWidget* parent) : QAbstractSpinBox(parent)
{
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    lineEdit()->setText(QStringLiteral("0"));
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] { Q_EMIT Changed(); });
}

// The text stays as it is and Changed() is not emitted, though Value() may be lower from now on.
void PeriodEditor::SetMaximum(qint64 maximum)
{
    maximum_ = maximum;
}

qint64 PeriodEditor::Value() const
{
    const qint64 v = digitsValue(lineEdit()->text());
    return maximum_ > 0 && v > maximum_ ? maximum_ : v;
}

void PeriodEditor::SetText(const QString& text)
{
    lineEdit()->setText(text);
}

QString PeriodEditor::Text() const
{
    return lineEdit()->text();
}

void PeriodEditor::stepBy(int steps)
{
    const qint64 current = Value();
    qint64 v = 0;
    // Only a step up can overflow, as current is never negative; a step below 0 is caught next.
    if (__builtin_add_overflow(current, qint64(steps), &v))
        v = steps > 0 ? std::numeric_limits<qint64>::max() : 0;
    if (v < 0)
        v = 0;
    if (maximum_ > 0 && v > maximum_)
        v = maximum_;
    // Compares texts, not numbers, so an empty text stepped down still becomes "0".
    const QString text = QString::number(v);
    if (text != lineEdit()->text())
        lineEdit()->setText(text);
}

QValidator::State PeriodEditor::validate(QString& input, int&) const
{
    for (QChar c : input)
        if (c < u'0' || c > u'9')
            return QValidator::Invalid;
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled PeriodEditor::stepEnabled() const
{
    StepEnabled e = StepNone;
    const qint64 v = Value();
    if (v > 0)
        e |= StepDownEnabled;
    if (maximum_ == 0 ? v < std::numeric_limits<qint64>::max() : v < maximum_)
        e |= StepUpEnabled;
    return e;
}

void PeriodEditor::focusOutEvent(QFocusEvent* event)
{
    QAbstractSpinBox::focusOutEvent(event);
    // Looks at the raw text, because Value() is already limited: with a maximum of 100, "250"
    // reads as 100 but has to be rewritten.
    if (maximum_ > 0 && digitsValue(lineEdit()->text()) > maximum_)
        lineEdit()->setText(QString::number(maximum_));
}

} // namespace ui
