/*
 * Holds state shared by the whole program: whether a wait is on, which controls start an exchange,
 * and two replaceable callbacks.
 */
#include "ui/Handlers.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <algorithm>

namespace ui
{

namespace
{
bool waiting = false;
std::vector<QPointer<QObject>> exchangeControls;
std::function<void()> refusalSign;
std::function<void()> handlerEnd;

bool Marked(const QObject* object)
{
    return std::any_of(exchangeControls.begin(), exchangeControls.end(),
                       [object](const QPointer<QObject>& c) { return c.data() == object; });
}
} // namespace

bool WaitingForMaster()
{
    return waiting;
}

// Scopes nest: an inner one remembers true and puts true back, so only the end of the outermost
// clears the flag.
MasterWaitScope::MasterWaitScope() : outer_(waiting)
{
    waiting = true;
}

MasterWaitScope::~MasterWaitScope()
{
    waiting = outer_;
}

void MarkStartsExchange(QObject* control)
{
    // Entries of destroyed objects have turned null and are dropped here, which keeps the list
    // from growing.
    std::erase_if(exchangeControls, [](const QPointer<QObject>& c) { return c.isNull(); });
    if (control && !Marked(control))
        exchangeControls.emplace_back(control);
}

// A combo box's list is a window of its own, but its parent is the box: the
// walk goes on past windows.
bool StartsExchange(const QObject* object)
{
    // A child of a marked widget counts as marked too. An object that is not a widget is checked
    // alone, and null gives false.
    while (object) {
        if (Marked(object))
            return true;
        object =
            object->isWidgetType() ? static_cast<const QWidget*>(object)->parentWidget() : nullptr;
    }
    return false;
}

std::vector<QObject*> ExchangeControls()
{
    std::vector<QObject*> controls;
    for (const QPointer<QObject>& c : exchangeControls)
        if (c)
            controls.push_back(c.data());
    return controls;
}

void SetRefusalSign(std::function<void()> sign)
{
    refusalSign = std::move(sign);
}

void RefuseDuringWait()
{
    if (refusalSign)
        refusalSign();
    else
        QApplication::beep();
}

void SetHandlerEnd(std::function<void()> ended)
{
    handlerEnd = std::move(ended);
}

void HandlerEnded()
{
    if (handlerEnd)
        handlerEnd();
}

} // namespace ui
