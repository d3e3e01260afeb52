#include "ui/InfoFrm.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

TInfoForm::TInfoForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("O programie..."));
    setFixedSize(403, 299);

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
    text->setGeometry(16, 48, 371, 160);

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setGeometry(160, 224, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &TInfoForm::Button1Click);
}

void TInfoForm::Button1Click()
{
    accept();
}
