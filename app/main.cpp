#include "app/MainFrm.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvaro"));
    TMainForm form;
    form.show();
    return app.exec();
}
