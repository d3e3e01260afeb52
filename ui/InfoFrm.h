#pragma once

#include <QDialog>

class QPushButton;

// The about box "O programie...".
class TInfoForm : public QDialog
{
    Q_OBJECT
public:
    explicit TInfoForm(QWidget* parent = nullptr);

    QPushButton* Button1 = nullptr; // "OK"

private:
    void Button1Click();
};
