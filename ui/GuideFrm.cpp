/*
 * Shows a Markdown guide from the program's resources in a top-level window, which OpenGuide
 * reuses while it exists.
 */
#include "ui/GuideFrm.h"

#include "ui/Prompter.h"
#include "ui/WindowPlace.h"

#include <QTextBrowser>
#include <QVBoxLayout>

TGuideForm::TGuideForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Podrecznik"));
    // Closing destroys the form, so a pointer from OpenGuide must not be kept past that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Podręcznik operatora"));
    Text = new QTextBrowser(this);
    Text->setAccessibleName(QStringLiteral("Podręcznik operatora"));
    Text->setOpenExternalLinks(true);
    Text->setSource(QUrl(Source()), QTextDocument::MarkdownResource);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Text);
    resize(720, 600);
    ui::PlaceOnScreen(*this);
}

QString TGuideForm::Source()
{
    return QStringLiteral("qrc:/telvaro/docs/podrecznik.md");
}

TGuideForm* OpenGuide(QWidget* parent)
{
    // Only the parent's direct children are searched; without a parent each call makes a new
    // window.
    auto* form =
        parent ? parent->findChild<TGuideForm*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!form)
        form = new TGuideForm(parent);
    form->show();
    form->raise();
    form->activateWindow();
    return form;
}
