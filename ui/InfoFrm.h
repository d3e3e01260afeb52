#pragma once

#include <QDialog>

class QPushButton;

// The about box "O programie...".
class TInfoForm : public QDialog
{
    Q_OBJECT
public:
    explicit TInfoForm(QWidget* parent = nullptr);

    QPushButton* okButton = nullptr; // "OK"

private:
    void Dismiss();
};
