// A station for the archive's kill test: the window against the simulator on
// the port given, running download passes one after another and printing
// each row as soon as the list shows it, until it is killed or its time is up.
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QFile ini(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    ini.write(QByteArray("[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=") + argv[1] +
              "\r\n");
    ini.close();
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    form.link.SetReadTimeout(3000);
    form.link.SetConnectTimeout(3000);
    form.connectButton->click();
    if (!form.link.Connected())
        return 4;
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    int printed = 0;
    QElapsedTimer clock;
    clock.start();
    for (int pass = 0; pass < 100000 && clock.elapsed() < 120000; ++pass) {
        form.RunDownloadPass();
        for (; printed < form.records.RowCount(); ++printed) {
            QStringList cells;
            for (int c = 1; c < RecordList::ColumnCount; ++c)
                cells << form.records.Text(c, printed);
            std::printf("ROW\t%s\n", cells.join(u'\t').toUtf8().constData());
        }
        std::fflush(stdout);
        if (!prompter.boxes.isEmpty()) {
            std::printf("BOX\t%s\n", prompter.boxes.front().text.toUtf8().constData());
            return 5;
        }
    }
    return 0;
}
