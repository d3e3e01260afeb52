/*
 * Builds a fixed-size about box whose constructor places the children one below another by pixel
 * coordinates. The heights of the description and of the version line depend on the font in use,
 * so each is worked out before whatever stands below it is placed. What the text needs beyond the
 * basic layout pushes the button down and makes the dialog taller by the same amount.
 */
#include "ui/InfoFrm.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <algorithm>

TInfoForm::TInfoForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("O programie..."));

    auto* title = new QLabel(QStringLiteral("Telvaro"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    title->setGeometry(16, 16, 371, 24);

    auto* text = new QPlainTextEdit(this);
    text->setAccessibleName(QStringLiteral("Opis programu"));
    text->setReadOnly(true);
    text->setFrameShape(QFrame::NoFrame);
    // Without this the viewport would paint its own base colour over the dialog's background,
    // whatever the style sheet says.
    text->viewport()->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    text->setPlainText(QStringLiteral(
        "Program służy do obsługi systemu pomiarowego. System składa się z maksymalnie 32 "
        "modułów połączonych interfejsem RS-485 i komunikujących się za pomocą protokołu "
        "Modbus RTU. Moduł Master posiada interfejs, który łączy system z siecią Internet.\n\n"
        "Każdy moduł ma cztery wejścia prądowe (pętla prądowa 4-20 mA), dwa wejścia stykowe "
        "oraz dwa wyjścia przekaźnikowe.\n\n"
        "Program umożliwia między innymi zdalny podgląd stanu wejść pomiarowych i wyjść oraz "
        "odczyt danych pomiarowych z pamięci modułów."));
    // The whole text without a scroll bar in the font in use, the version
    // below it.
    text->setGeometry(16, 48, 371, 160);
    // A separate document is laid out with the editor's font, margin and inner width, because the
    // editor itself is not shown yet.
    QTextDocument measure;
    measure.setDefaultFont(text->font());
    measure.setDocumentMargin(text->document()->documentMargin());
    measure.setPlainText(text->toPlainText());
    measure.setTextWidth(text->width() - 2 * text->frameWidth());
    const int needed = int(measure.size().height()) + 2 * text->frameWidth() + 4;
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The resize takes effect at once, so geometry().bottom() below already gives the final
    // height.
    text->setFixedHeight(std::max(160, needed));
    const QString version = QCoreApplication::applicationVersion();
    auto* versionLabel = new QLabel(
        version.isEmpty()
            ? QString()
            : QStringLiteral("Wersja %1 (Qt %2)").arg(version, QString::fromLatin1(qVersion())),
        this);
    versionLabel->setObjectName(QStringLiteral("Version"));
    versionLabel->setAlignment(Qt::AlignCenter);
    versionLabel->setGeometry(16, text->geometry().bottom() + 4, 371,
                              versionLabel->sizeHint().height());

    const int shift = std::max(0, versionLabel->geometry().bottom() + 8 - 224);
    okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("Button1"));
    okButton->setGeometry(160, 224 + shift, 75, 25);
    setFixedSize(403, 299 + shift);
    connect(okButton, &QPushButton::clicked, this, &TInfoForm::Dismiss);
}

void TInfoForm::Dismiss()
{
    accept();
}
