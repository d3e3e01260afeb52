#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant: the target says which one, with the texts that show it,
// and aborts, so that libFuzzer keeps the input that broke it.
[[noreturn]] inline void Broken(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "\ninvariant broken: %s\n%s\n", what, qUtf8Printable(detail));
    std::fflush(stderr);
    std::abort();
}

// The detail is made only when the invariant is broken: most inputs pass, and
// formatting it for each of them would take most of the run.
#define CHECK(ok, ...)                                                                             \
    do {                                                                                           \
        if (!(ok))                                                                                 \
            Broken(__VA_ARGS__);                                                                   \
    } while (false)

// Texts that may hold control characters, written so that a report shows them.
inline QString Shown(const QString& text)
{
    QString out;
    for (QChar c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

inline QByteArray Input(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}
