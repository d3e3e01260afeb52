/*
 * Turns one section of an INI file into an MqttSettings value and writes such a value back.
 * LoadMqttSettings goes through SectionReader, which trims texts, applies defaults and throws an
 * Error naming the file and the key for a value it cannot accept. The order of its steps matters:
 * Tls decides the default Port, Station the default ClientId, and Host together with Enabled
 * decides whether certificate and password files are opened. The password comes from
 * ReadMqttPasswordFile or the environment, and SaveMqttSettings leaves it out of what it writes.
 */
#include "publish/MqttSettings.h"

#include "model/Error.h"
#include "settings/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{

// A value no operator types, to tell a key that is there from one that is not.
const QString Absent = QStringLiteral("\x01absent\x01");

// Holds references to the file and the section name, not copies, so both must outlive the reader.
// LoadMqttSettings keeps it as a local beside its own parameters, which satisfies that.
class SectionReader
{
public:
    SectionReader(const IniFile& file, const QString& section) : file_(file), section_(section) {}

    QString Text(const QString& key, const QString& def = {}) const
    {
        return file_.ReadString(section_, key, def).trimmed();
    }
    bool Has(const QString& key) const { return file_.ReadString(section_, key, Absent) != Absent; }
    // An empty text gives def, which is not checked against low and high, so a caller must pass a
    // default that lies in the range. Both bounds are allowed values: with 1 to 65535, Port=65535
    // passes while 0, 65536 and "18x" throw.
    int Number(const QString& key, int def, int low, int high) const
    {
        const QString text = Text(key);
        if (text.isEmpty())
            return def;
        bool ok = false;
        const int n = text.toInt(&ok);
        if (!ok || n < low || n > high)
            throw Error(QStringLiteral("Ustawienia MQTT w %1: %2=%3 nie jest liczbą od %4 do %5")
                            .arg(Where(), key, text, QString::number(low), QString::number(high)));
        return n;
    }
    // Compares in lower case, so "Tak" and "TRUE" count as on. Any other word throws rather than
    // falling back to def, and the message reads the key again to show it as it was typed.
    bool Flag(const QString& key, bool def) const
    {
        const QString text = Text(key).toLower();
        if (text.isEmpty())
            return def;
        if (text == u"1" || text == u"tak" || text == u"true" || text == u"yes")
            return true;
        if (text == u"0" || text == u"nie" || text == u"false" || text == u"no")
            return false;
        throw Error(QStringLiteral("Ustawienia MQTT w %1: %2=%3 nie jest ani 1, ani 0")
                        .arg(Where(), key, Text(key)));
    }
    // A file the settings name, relative to the settings file's folder.
    QString File(const QString& key) const
    {
        const QString name = Text(key);
        // Without this return an empty name would resolve to the settings file's folder itself,
        // and the isEmpty tests in LoadMqttSettings would take the key as given. For a file in
        // /etc/telvaro, "certs/ca.pem" becomes /etc/telvaro/certs/ca.pem; an absolute name keeps
        // its place.
        if (name.isEmpty())
            return {};
        return QDir::cleanPath(QFileInfo(file_.path()).absoluteDir().absoluteFilePath(name));
    }
    QString Where() const { return QDir::toNativeSeparators(file_.path()); }

private:
    const IniFile& file_;
    const QString& section_;
};

// Opens the file only to see that this process may read it, so a wrong path is reported with its
// key while the settings load. An empty path means the key was not given and passes. The QFile
// closes itself on return.
void RequireReadable(const SectionReader& ini, const QString& key, const QString& path)
{
    if (path.isEmpty())
        return;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Ustawienia MQTT w %1: nie można odczytać pliku %2=%3")
                        .arg(ini.Where(), key, QDir::toNativeSeparators(path)));
}

} // namespace

QString MqttSettings::Broker() const
{
    return host + u':' + QString::number(port);
}

QByteArray ReadMqttPasswordFile(const QString& path)
{
    // stat takes the name in the file system's own encoding, as QFile would pass it.
    const QByteArray local = QFile::encodeName(path);
    struct stat st {
    };
    if (stat(local.constData(), &st) != 0)
        throw Error(
            QStringLiteral("Nie można odczytać pliku hasła MQTT %1: %2")
                .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(strerror(errno))));
    // 077 covers every right of group and others. Mode 0640 leaves 040 and is refused; 0600 and
    // 0400 leave 0 and pass. The message masks with 0777 to drop the file type bits and prints
    // four octal digits, such as 0640.
    if ((st.st_mode & 077) != 0)
        throw Error(QStringLiteral("Plik hasła MQTT %1 może czytać nie tylko jego właściciel "
                                   "(prawa %2); ustaw prawa 0600 (chmod 600)")
                        .arg(QDir::toNativeSeparators(path))
                        .arg(st.st_mode & 0777, 4, 8, QChar(u'0')));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Nie można odczytać pliku hasła MQTT %1: %2")
                        .arg(QDir::toNativeSeparators(path), f.errorString()));
    // Reads the first line only, at most 4096 bytes of it. Just the line end is taken off, "\r\n"
    // included, since spaces may belong to the password. An empty file gives an empty password.
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

MqttSettings LoadMqttSettings(const IniFile& file, const QString& section, const QString& station)
{
    const SectionReader ini(file, section);
    MqttSettings s;
    // Read nowhere: a password kept in the settings file is one that every
    // reader of the file, its backups and the support mail have.
    for (const QString& key :
         {QStringLiteral("Password"), QStringLiteral("Haslo"), QStringLiteral("Hasło")})
        if (ini.Has(key))
            throw Error(QStringLiteral("Ustawienia MQTT w %1: hasło nie może stać w pliku "
                                       "ustawień (klucz %2); podaj PasswordFile (plik o prawach "
                                       "0600) albo zmienną środowiska %3")
                            .arg(ini.Where(), key, QString::fromLatin1(MqttPasswordVariable)));
    s.host = ini.Text(QStringLiteral("Host"));
    // With no Host the publisher is off whatever Enabled says, and Enabled is then not even
    // parsed. With a Host and no Enabled it is on.
    s.enabled = !s.host.isEmpty() && ini.Flag(QStringLiteral("Enabled"), true);
    s.tls = ini.Flag(QStringLiteral("Tls"), false);
    // Needs s.tls from the line before: Tls=1 without a Port gives 8883, while a Port that is
    // given stands as it is.
    s.port = ini.Number(QStringLiteral("Port"), s.tls ? 8883 : 1883, 1, 65535);
    s.caFile = ini.File(QStringLiteral("CaFile"));
    s.certFile = ini.File(QStringLiteral("CertFile"));
    s.keyFile = ini.File(QStringLiteral("KeyFile"));
    if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        throw Error(QStringLiteral("Ustawienia MQTT w %1: CertFile i KeyFile podaje się razem "
                                   "(certyfikat klienta z jego kluczem)")
                        .arg(ini.Where()));
    // keyFile needs no test of its own: the check above has made sure that it is given exactly
    // when certFile is.
    if (!s.tls && (!s.caFile.isEmpty() || !s.certFile.isEmpty()))
        throw Error(QStringLiteral("Ustawienia MQTT w %1: CaFile, CertFile i KeyFile wymagają "
                                   "Tls=1")
                        .arg(ini.Where()));
    // Files are opened only for a publisher that is on, so a section switched off still loads when
    // its certificates are not there.
    if (s.enabled) {
        RequireReadable(ini, QStringLiteral("CaFile"), s.caFile);
        RequireReadable(ini, QStringLiteral("CertFile"), s.certFile);
        RequireReadable(ini, QStringLiteral("KeyFile"), s.keyFile);
    }
    s.user = ini.Text(QStringLiteral("User"));
    s.passwordFile = ini.File(QStringLiteral("PasswordFile"));
    // A PasswordFile wins over the environment variable. When the publisher is off the file is not
    // read and the password stays empty; the variable is not consulted in its place.
    if (!s.passwordFile.isEmpty()) {
        if (s.enabled)
            s.password = ReadMqttPasswordFile(s.passwordFile);
    } else if (qEnvironmentVariableIsSet(MqttPasswordVariable)) {
        // Taken byte for byte: a line end in the variable is not cut off, unlike one in a password
        // file.
        s.password = qgetenv(MqttPasswordVariable);
    }
    s.station = ini.Text(QStringLiteral("Station"), station);
    // The station must be settled before ClientId, whose default is built from it: station "north"
    // gives "telvaro-north".
    if (s.station.isEmpty())
        s.station = QStringLiteral("telvaro");
    s.clientId = ini.Text(QStringLiteral("ClientId"), QStringLiteral("telvaro-") + s.station);
    s.prefix = ini.Text(QStringLiteral("Prefix"), s.prefix);
    // Topics join prefix and station with a slash, so one left at the end would make an empty
    // level: "plant/a//" becomes "plant/a".
    while (s.prefix.endsWith(u'/'))
        s.prefix.chop(1);
    for (const QString& key : {QStringLiteral("Prefix"), QStringLiteral("Station")}) {
        // Checks the final values, after defaults and trimming, so a bad station handed in by the
        // caller is caught as well. "+" and "#" are wildcards of MQTT subscriptions and may not
        // stand in a topic that is published to.
        const QString value = key == u"Prefix" ? s.prefix : s.station;
        if (value.contains(u'+') || value.contains(u'#'))
            throw Error(QStringLiteral("Ustawienia MQTT w %1: %2=%3 zawiera znak \"+\" albo "
                                       "\"#\", których temat MQTT nie może mieć")
                            .arg(ini.Where(), key, value));
    }
    s.keepalive = ini.Number(QStringLiteral("Keepalive"), s.keepalive, 5, 65535);
    const QString protocol = ini.Text(QStringLiteral("Protocol"), QStringLiteral("5"));
    if (protocol == u"5" || protocol == u"5.0")
        s.protocol = MqttSettings::Protocol::V5;
    else if (protocol == u"3.1.1" || protocol == u"311")
        s.protocol = MqttSettings::Protocol::V311;
    else
        throw Error(QStringLiteral("Ustawienia MQTT w %1: Protocol=%2 nie jest ani 3.1.1, ani 5")
                        .arg(ini.Where(), protocol));
    s.maxInflight = ini.Number(QStringLiteral("MaxInflight"), s.maxInflight, 1, 65535);
    s.rate = ini.Number(QStringLiteral("Rate"), s.rate, 0, 10'000'000);
    // Lowered for the comparison, so "END" and "end" are the same; the error reads the key again
    // to quote the operator's spelling.
    const QString first = ini.Text(QStringLiteral("FirstStart"), QStringLiteral("End")).toLower();
    if (first == u"end")
        s.firstStart = MqttSettings::FirstStart::End;
    else if (first == u"beginning")
        s.firstStart = MqttSettings::FirstStart::Beginning;
    else
        throw Error(QStringLiteral("Ustawienia MQTT w %1: FirstStart=%2 nie jest ani End, ani "
                                   "Beginning")
                        .arg(ini.Where(), ini.Text(QStringLiteral("FirstStart"))));
    return s;
}

void SaveMqttSettings(const QString& path, const MqttSettings& s, const QString& section)
{
    // Makes the folder, with its parents, for a first save into a place that does not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    IniFile file(path);
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    // Keys and value forms must match what LoadMqttSettings accepts: flags as 1 or 0, the protocol
    // as 5 or 3.1.1. File paths go out as they stand in s, so those that LoadMqttSettings resolved
    // are written as absolute paths.
    const std::pair<const char*, QString> keys[] = {
        {"Host", s.host},
        {"Port", QString::number(s.port)},
        {"Enabled", flag(s.enabled)},
        {"Tls", flag(s.tls)},
        {"CaFile", s.caFile},
        {"CertFile", s.certFile},
        {"KeyFile", s.keyFile},
        {"User", s.user},
        {"PasswordFile", s.passwordFile},
        {"ClientId", s.clientId},
        {"Prefix", s.prefix},
        {"Station", s.station},
        {"Keepalive", QString::number(s.keepalive)},
        {"Protocol",
         s.protocol == MqttSettings::Protocol::V5 ? QStringLiteral("5") : QStringLiteral("3.1.1")},
    };
    for (const auto& [key, value] : keys)
        file.WriteString(section, QString::fromLatin1(key), value);
}
