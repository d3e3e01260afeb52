#pragma once

#include <QAbstractSpinBox>

namespace ui
{

// A refresh period editor: digits only (typed or pasted), an empty text counts
// as 0, the lower limit is 0 and the arrows, keys and wheel step by 1. With an
// upper limit, a larger typed number counts as the limit and the text is
// rewritten to it when the editor loses the focus. Without one the value has no
// bound but its type's: a longer run of digits saturates.
class PeriodEditor : public QAbstractSpinBox
{
    Q_OBJECT
public:
    explicit PeriodEditor(QWidget* parent = nullptr);

    void SetMaximum(qint64 maximum); // 0: no upper limit
    qint64 Maximum() const { return maximum_; }

    qint64 Value() const;
    void SetText(const QString& text);
    QString Text() const;

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;

Q_SIGNALS:
    // On every change of the text, whether typed, pasted or stepped.
    void Changed();

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    qint64 maximum_ = 0;
};

} // namespace ui
