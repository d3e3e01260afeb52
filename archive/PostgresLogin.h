#pragma once

#include "archive/ArchiveSettings.h"

#include <QString>
#include <optional>

// How a PostgreSQL server refused the archive's connection. Qt's driver keeps
// only libpq's text of a refusal, not the server's code, and the code is what
// tells a wrong password from a missing database or a server still starting.
struct PostgresRefusal {
    QString sqlState;             // the server's code; empty when no server answered
    bool passwordMissing = false; // asked for a password that libpq has not got
    QString text;                 // libpq's text of it
};

// Connects to the server the settings name, with the parameters ConnectTo
// gives Qt's driver, and hangs up again. Nothing when the server takes the
// connection, and nothing either in a build without libpq's header (Qt's
// driver then finds out alone).
std::optional<PostgresRefusal> TryPostgresLogin(const ArchiveSettings& settings);
