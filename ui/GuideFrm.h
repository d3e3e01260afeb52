#pragma once

#include <QWidget>

class QTextBrowser;

// "Podręcznik operatora": the operator's guide, built into the program, in a
// window of its own that needs no web browser. Not modal, and free during
// waits for the MASTER: the operator reads it while the passes go on.
class TGuideForm : public QWidget
{
    Q_OBJECT
public:
    explicit TGuideForm(QWidget* parent);

    QTextBrowser* Text;

    // Where the guide lives in the program's resources.
    static QString Source();
};

// F1 and "Pomoc / Podręcznik": shows the guide's window of the parent, made
// at the first call and raised at the next.
TGuideForm* OpenGuide(QWidget* parent);
