/*
 * Asks what to do when a MASTER is already held by another program. AskAboutHeldMaster runs the
 * box through the prompter, reads the answer from the clicked button, and puts a second question
 * only where the operator wants to connect anyway. The two text functions stand apart from the
 * box, so the same wording can be used without opening one.
 */
#include "ui/LeaseBox.h"

#include "ui/Prompter.h"

#include <QPushButton>

QString HeldMasterText(const QString& master, const LeaseHolder& holder)
{
    const QString since =
        holder.since.isValid()
            ? holder.since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            : QStringLiteral("nieznanej chwili");
    // One call fills all three places in a single pass, so a "%3" inside a name is not taken for a
    // place.
    return QStringLiteral("MASTER %1 odpytuje już %2, od %3.").arg(master, holder.owner, since);
}

QString ConnectAnywayWarning(const QString& master)
{
    return QStringLiteral("Dwa programy będą odpytywać MASTER %1 naraz. Ich polecenia przeplotą "
                          "się na magistrali: rekordy i ustawienia modułów mogą zostać utracone "
                          "albo uszkodzone.\n\nCzy na pewno połączyć?")
        .arg(master);
}

TLeaseBox::TLeaseBox(QWidget* parent, const QString& master, const LeaseHolder& holder)
    : QMessageBox(parent)
{
    setWindowTitle(QStringLiteral("Telvaro"));
    setIcon(QMessageBox::Warning);
    // The whole message in the box's text: a screen reader reads it whole.
    setText(HeldMasterText(master, holder) +
            QStringLiteral("\n\nJednego MASTERa może odpytywać tylko jeden program naraz. Jego "
                           "pomiary można oglądać z archiwum."));
    ViewButton = addButton(QStringLiteral("Podgląd z archiwum"), QMessageBox::AcceptRole);
    ConnectButton = addButton(QStringLiteral("Połącz mimo to..."), QMessageBox::DestructiveRole);
    CancelButton = addButton(QStringLiteral("Anuluj"), QMessageBox::RejectRole);
    setDefaultButton(ViewButton);
    // Escape and the frame's close button then count as a click on this button.
    setEscapeButton(CancelButton);
}

TLeaseBox::Answer TLeaseBox::Chosen() const
{
    const QAbstractButton* clicked = clickedButton();
    if (clicked == ViewButton)
        return Answer::ViewArchive;
    if (clicked == ConnectButton)
        return Answer::ConnectAnyway;
    // Also the answer when clickedButton() is null, so nothing but an explicit click can lead to
    // connecting.
    return Answer::Cancel;
}

TLeaseBox::Answer AskAboutHeldMaster(QWidget* parent, const QString& master,
                                     const LeaseHolder& holder)
{
    // The box lives here until Chosen() has been read, since the answer comes from its buttons and
    // not from what Exec returns.
    TLeaseBox box(parent, master, holder);
    ui::prompter().Exec(box);
    const TLeaseBox::Answer answer = box.Chosen();
    if (answer != TLeaseBox::Answer::ConnectAnyway)
        return answer;
    return ui::prompter().Ask(parent, QStringLiteral("Telvaro"), ConnectAnywayWarning(master))
               ? answer
               : TLeaseBox::Answer::Cancel;
}
