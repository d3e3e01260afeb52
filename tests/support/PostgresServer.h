/*
 * Brings up a throwaway PostgreSQL cluster while the object is constructed and tears it down on
 * destruction, for tests that need a real server to connect to. The constructor works in a fixed
 * order: find the binaries, prepare the folder, run initdb, pick a port, start the server, then
 * publish the password file through the environment. The first step that fails records its reason
 * and returns early, so callers check the error text before connecting. The server tools share one
 * helper, which decides the user they run as and turns a failed run into that text.
 */
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVersionNumber>
#include <pwd.h>
#include <unistd.h>

// A PostgreSQL server of the test's own: initdb into a temporary folder, a
// free port on 127.0.0.1 and the Unix socket in that folder, password
// authentication with the password in a libpq password file (PGPASSFILE),
// stopped at once when the object goes, whatever the test did. initdb and
// pg_ctl refuse to run as root: then they run as the system user "postgres",
// which owns the folder. Error() is empty when the server runs.
class PostgresServer
{
public:
    static constexpr const char* User = "telvaro";
    // Goes both to initdb and into the password file, so the two always agree. A colon or
    // backslash here would need escaping in the password file, where colons separate the fields.
    static constexpr const char* Password = "archiwum-test";

    PostgresServer()
    {
        bin_ = findBin();
        if (bin_.isEmpty()) {
            error_ = QStringLiteral("no PostgreSQL server binaries in /usr/lib/postgresql/*/bin "
                                    "(install postgresql: scripts/deps.sh)");
            return;
        }
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder");
            return;
        }
        const QString root = dir_.path();
        // Must be settled before the first run(), which reads it to choose between runuser and a
        // direct start.
        asPostgres_ = geteuid() == 0;
        if (asPostgres_) {
            const passwd* pw = getpwnam("postgres");
            if (!pw) {
                error_ = QStringLiteral("running as root without a \"postgres\" user");
                return;
            }
            // The temporary folder is open to its owner alone, so initdb running as "postgres"
            // could not create its data folder inside without this.
            if (chown(root.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0) {
                error_ = QStringLiteral("cannot hand the folder to \"postgres\"");
                return;
            }
        }
        QFile pw(root + QStringLiteral("/pw"));
        pw.open(QIODevice::WriteOnly);
        pw.write(Password);
        pw.close();
        if (asPostgres_)
            chownPostgres(pw.fileName());
        if (!run(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), data(), QStringLiteral("-U"), QString::fromLatin1(User),
                  QStringLiteral("--auth=scram-sha-256"),
                  QStringLiteral("--pwfile=") + pw.fileName(), QStringLiteral("--no-sync"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C")},
                 60000))
            return;
        QFile::remove(pw.fileName());
        {
            // Port 0 lets the system pick a free port. The inner block closes the probe before
            // Start(), as the server could not bind the port while the probe still listened on it.
            QTcpServer probe;
            probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
            port_ = probe.serverPort();
        }
        if (!Start())
            return;
        QFile pass(passFile());
        pass.open(QIODevice::WriteOnly);
        pass.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n")
                       .arg(port_)
                       .arg(QString::fromLatin1(User), QString::fromLatin1(Password))
                       .toUtf8());
        pass.close();
        // libpq ignores a password file that group or others can access, so the mode must be
        // narrowed before a client uses it.
        pass.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Set for the whole process: libpq connections made in it and child processes such as
        // createdb find the password here.
        qputenv("PGPASSFILE", passFile().toLocal8Bit());
    }

    ~PostgresServer()
    {
        if (started_)
            Stop(QStringLiteral("immediate"));
        qunsetenv("PGPASSFILE");
    }

    // Stops the server as an administrator would ("fast": its sessions are
    // ended with 57P01), or at once ("immediate"); false when pg_ctl failed.
    bool Stop(const QString& mode = QStringLiteral("fast"))
    {
        // A failed stop leaves started_ true, so the destructor tries once more with "immediate".
        started_ = !run(QStringLiteral("pg_ctl"),
                        {QStringLiteral("stop"), QStringLiteral("-m"), mode, QStringLiteral("-w"),
                         QStringLiteral("-D"), data()},
                        30000);
        return !started_;
    }

    // Starts the server again on its port (the constructor starts it first).
    bool Start()
    {
        // The socket goes into the test's folder, so no system directory has to be writable.
        // Without fsync the server runs faster, and its data need not survive a crash.
        const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 "
                                               "-c unix_socket_directories=%2 -c fsync=off")
                                    .arg(port_)
                                    .arg(dir_.path());
        // pg_ctl gives up after 60 s, before the 70 s allowed to the process, so a slow start ends
        // with pg_ctl's own message instead of a kill.
        started_ = run(QStringLiteral("pg_ctl"),
                       {QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"),
                        QStringLiteral("60"), QStringLiteral("-D"), data(), QStringLiteral("-l"),
                        dir_.path() + QStringLiteral("/server.log"), QStringLiteral("-o"), options},
                       70000);
        return started_;
    }

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    const QString& Error() const { return error_; }
    quint16 Port() const { return port_; }
    QString Folder() const { return dir_.path(); }
    QString passFile() const { return dir_.path() + QStringLiteral("/pgpass"); }

    // Creates a database of the server's user; false when that failed.
    bool CreateDatabase(const QString& name)
    {
        QProcess p;
        // Run directly even under root, since createdb is only a client; it logs in with the
        // password from PGPASSFILE.
        p.setProgram(bin_ + QStringLiteral("/createdb"));
        p.setArguments({QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                        QString::number(port_), QStringLiteral("-U"), QString::fromLatin1(User),
                        name});
        p.start();
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

private:
    static QString findBin()
    {
        QString best;
        QVersionNumber bestVersion;
        const QDir base(QStringLiteral("/usr/lib/postgresql"));
        for (const QString& v : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString bin = base.filePath(v + QStringLiteral("/bin"));
            // Versions compare as numbers: 16 beats 9.6, though "9.6" sorts after "16" as text. A
            // folder name without a leading number gives a null version, which is never greater
            // than the initial one and so is skipped.
            const QVersionNumber version = QVersionNumber::fromString(v);
            if (QFile::exists(bin + QStringLiteral("/initdb")) &&
                QFile::exists(bin + QStringLiteral("/pg_ctl")) && version > bestVersion) {
                best = bin;
                bestVersion = version;
            }
        }
        return best;
    }

    QString data() const { return dir_.path() + QStringLiteral("/data"); }

    static void chownPostgres(const QString& path)
    {
        if (const passwd* pw = getpwnam("postgres")) [[maybe_unused]]
            int ignored = chown(path.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid);
    }

    bool run(const QString& tool, QStringList args, int ms)
    {
        QProcess p;
        if (asPostgres_) {
            args.prepend(bin_ + u'/' + tool);
            // The "--" ends runuser's own options, so that a following -D or -m reaches the tool.
            args = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                               QStringLiteral("--")} +
                   args;
            p.setProgram(QStringLiteral("runuser"));
        } else {
            p.setProgram(bin_ + u'/' + tool);
        }
        p.setArguments(args);
        p.setWorkingDirectory(dir_.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start();
        const bool ok =
            p.waitForFinished(ms) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok) {
            // Still running here means the time ran out; the tool is killed and waited for before
            // its output is read.
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(5000);
            }
            error_ = tool + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        }
        return ok;
    }

    QTemporaryDir dir_;
    QString bin_;
    QString error_;
    quint16 port_ = 0;
    bool asPostgres_ = false;
    bool started_ = false;
};
