#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// Every failure of the program travels as an Error carrying the text that the
// standard error box shows. Handlers let it run up to their boundary guard.
class Error : public std::exception
{
public:
    explicit Error(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};
