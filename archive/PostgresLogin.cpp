#include "archive/PostgresLogin.h"

#ifdef TELVARO_ARCHIVE_LIBPQ

#include <QByteArray>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <cerrno>
#include <libpq-fe.h>
#include <memory>
#include <poll.h>
#include <vector>

namespace
{

PostgresRefusal RefusalOf(PGconn* conn)
{
    PostgresRefusal r;
    r.text = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    r.passwordMissing = PQconnectionNeedsPassword(conn) != 0;
    // With PQERRORS_SQLSTATE a server's error is the line "<severity>:  <code>";
    // libpq's own (no server, no route) have no such line. Of several
    // addresses tried, the last one's counts.
    static const QRegularExpression code(QStringLiteral(":  ([0-9A-Z]{5})$"),
                                         QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = code.globalMatch(r.text);
    while (it.hasNext())
        r.sqlState = it.next().captured(1);
    return r;
}

} // namespace

std::optional<PostgresRefusal> TryPostgresLogin(const ArchiveSettings& settings)
{
    // The parameters of ConnectTo, as libpq's keywords.
    std::vector<std::pair<const char*, QByteArray>> parameters;
    if (!settings.host.isEmpty()) {
        parameters.emplace_back("host", settings.host.toUtf8());
        parameters.emplace_back("port", QByteArray::number(settings.port));
    }
    if (!settings.database.isEmpty())
        parameters.emplace_back("dbname", settings.database.toUtf8());
    if (!settings.user.isEmpty())
        parameters.emplace_back("user", settings.user.toUtf8());
    if (!settings.service.isEmpty())
        parameters.emplace_back("service", settings.service.toUtf8());
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : parameters) {
        keys.push_back(key);
        values.push_back(value.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // Started without waiting, so that the verbosity that puts the server's
    // code into the text is set before the server answers.
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectStartParams(keys.data(), values.data(), 0), &PQfinish);
    if (!conn)
        return std::nullopt; // no memory for it: Qt's driver will tell
    if (PQstatus(conn.get()) == CONNECTION_BAD)
        return RefusalOf(conn.get());
    PQsetErrorVerbosity(conn.get(), PQERRORS_SQLSTATE);
    // libpq's connect_timeout holds only for a connection it waits for itself.
    const QDeadlineTimer deadline{std::chrono::seconds(PostgresConnectSeconds)};
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK)
            return std::nullopt;
        if (state == PGRES_POLLING_FAILED)
            return RefusalOf(conn.get());
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        pollfd socket{PQsocket(conn.get()),
                      short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (socket.fd >= 0) {
            const int ready = poll(&socket, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
        }
        state = PQconnectPoll(conn.get());
    }
    PostgresRefusal timeout;
    timeout.text = QStringLiteral("timeout expired (%1 s)").arg(PostgresConnectSeconds);
    return timeout;
}

#else

std::optional<PostgresRefusal> TryPostgresLogin(const ArchiveSettings&)
{
    return std::nullopt;
}

#endif
