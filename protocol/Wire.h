#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What travels on the wire between the client and the MASTER, apart from the
// commands and replies themselves (Commands.h, Replies.h).

// The failure texts of one exchange.
namespace LinkText
{
inline const QString NotConnected = QStringLiteral("Not Connected");
inline const QString ClosedGracefully = QStringLiteral("Connection Closed Gracefully.");
inline const QString ReadTimeout = QStringLiteral("Read Timeout");
inline const QString LineTooLong = QStringLiteral("Max line length exceeded.");
// The operator ended the wait ("Przerwij", Escape).
inline const QString Interrupted = QStringLiteral("Przerwano oczekiwanie na odpowiedź");
} // namespace LinkText

// The command text as it goes on the wire: Windows-1250 bytes and CR LF.
QByteArray CommandLine(const QString& command);

// The reply string of the reply lines (already trimmed, the first one not
// empty): the reply code, then every line from its 5th character on, each
// followed by CR LF.
QString ReplyString(const QStringList& lines);

// Whether `line` ends a reply whose first line has "-" as its 4th character.
bool EndsReply(const QString& firstLine, const QString& line);

// A reply that holds "ERROR" or "TIMEOUT" anywhere: the MASTER could not carry
// the command out on the bus, and the same command goes out again.
bool NeedsRepeat(const QString& reply);

// The text less the characters with a code of 32 or less at both ends, or at
// its end only.
QString TrimBlanks(const QString& text);
QString TrimTrailingBlanks(const QString& text);
// The same without a copy: a view of the text less its trailing blanks.
QStringView TrailingBlanksCut(QStringView text);
