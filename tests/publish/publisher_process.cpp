// A publisher in a process of its own, for the test of the broker's last
// will: telvaro-publish-child <archive file> <settings file>.
#include "model/Error.h"
#include "publish/MqttPublisher.h"
#include "settings/IniFile.h"

#include <QCoreApplication>
#include <cstdio>

static ArchiveSettings SqliteAt(const QString& file)
{
    ArchiveSettings a;
    a.file = file;
    return a;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    try {
        MqttSettings s = LoadMqttSettings(IniFile(QString::fromLocal8Bit(argv[2])));
        s.firstStart = MqttSettings::FirstStart::Beginning;
        MqttPublisher publisher(s, SqliteAt(QString::fromLocal8Bit(argv[1])));
        publisher.Start();
        return app.exec();
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
