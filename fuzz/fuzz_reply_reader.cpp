// The reply reader: bytes from the MASTER, in pieces of any size, become reply
// strings. Checked against a reading of the whole byte stream at once, line by
// line, so that no line is lost, invented or split differently whatever the
// pieces, and an over-long line fails exactly one reply.
//
// Input: a byte that picks the piece sizes, a byte that may stretch one byte of
// the stream (0xF0 and above) into a run about the line length limit, then the
// stream.

#include "FuzzCheck.h"
#include "link/Connection.h"
#include "link/ReplyReader.h"
#include "model/Codepage.h"
#include "model/Error.h"
#include "protocol/Wire.h"

#include <QList>
#include <QStringList>

namespace
{

// Delivers the stream in the given pieces, one a wait; then nothing comes, or
// the MASTER closes.
class PlayedConnection : public Connection
{
public:
    PlayedConnection(QList<QByteArray> pieces, bool closeAtEnd)
        : pieces_(std::move(pieces)), closeAtEnd_(closeAtEnd)
    {
    }

    IoResult Write(QByteArrayView, QDeadlineTimer) override { return IoResult::Done; }
    IoResult Receive(QByteArray& into, QDeadlineTimer) override
    {
        if (next_ < pieces_.size()) {
            into += pieces_[next_++];
            return IoResult::Done;
        }
        return closeAtEnd_ ? IoResult::Closed : IoResult::TimedOut;
    }
    IoResult DiscardArrived() override { return IoResult::Done; }
    bool IsOpen() const override { return true; }
    void Close() override {}
    QString FailureText() const override { return QStringLiteral("Socket Error # 0"); }

private:
    QList<QByteArray> pieces_;
    qsizetype next_ = 0;
    bool closeAtEnd_;
};

// What one ReadReply gives: a reply string, or the text of its failure.
struct Outcome {
    bool failed = false;
    QString text;
    bool operator==(const Outcome&) const = default;
};

QString Decoded(const QByteArray& bytes)
{
    // Windows-1250 gives every byte one character; bytes of 32 and less are
    // the characters of the same code, and no byte above maps below 33.
    return FromCp1250(bytes);
}

// The whole stream read line by line as the framing rules say.
class Reference
{
public:
    Reference(const QByteArray& stream, bool closeAtEnd) : s_(stream), closeAtEnd_(closeAtEnd) {}

    QList<Outcome> Run()
    {
        QList<Outcome> outcomes;
        for (;;) {
            const Outcome o = reply();
            outcomes.append(o);
            if (o.failed && o.text != LinkText::LineTooLong)
                return outcomes;
        }
    }

private:
    enum class Got { Line, TooLong, End };

    Got line(QString& out)
    {
        for (;;) {
            const qsizetype lf = s_.indexOf('\n', pos_);
            if (lf < 0) {
                const qsizetype rest = s_.size() - pos_;
                pos_ = s_.size();
                return rest > ReplyReader::MaxLineLength ? Got::TooLong : Got::End;
            }
            const qsizetype length = lf - pos_;
            QByteArray bytes = s_.mid(pos_, length);
            pos_ = lf + 1;
            if (length > ReplyReader::MaxLineLength)
                return Got::TooLong;
            if (bytes.endsWith('\r'))
                bytes.chop(1);
            qsizetype b = 0, e = bytes.size();
            while (b < e && quint8(bytes[b]) <= 32)
                ++b;
            while (e > b && quint8(bytes[e - 1]) <= 32)
                --e;
            if (b == e)
                continue;
            out = Decoded(bytes.mid(b, e - b));
            return Got::Line;
        }
    }

    Outcome failure(Got got) const
    {
        if (got == Got::TooLong)
            return {true, LinkText::LineTooLong};
        return {true, closeAtEnd_ ? LinkText::ClosedGracefully : LinkText::ReadTimeout};
    }

    Outcome reply()
    {
        QStringList lines;
        QString first;
        if (const Got got = line(first); got != Got::Line)
            return failure(got);
        lines.append(first);
        if (first.size() >= 4 && first[3] == u'-') {
            const QString end = (first.left(3) + u' ').toCaseFolded();
            for (;;) {
                QString next;
                if (const Got got = line(next); got != Got::Line)
                    return failure(got);
                lines.append(next);
                if (next.size() < 4 || next.left(4).toCaseFolded() == end)
                    break;
            }
        }
        QString code = first.left(4);
        while (!code.isEmpty() && code.back().unicode() <= 32)
            code.chop(1);
        if (code.size() == 4 && code[3] == u'-')
            code.chop(1);
        QString text = code;
        for (const QString& l : lines)
            text += l.mid(4) + QStringLiteral("\r\n");
        return {false, text};
    }

    const QByteArray& s_;
    qsizetype pos_ = 0;
    bool closeAtEnd_;
};

QList<Outcome> ReadAll(const QByteArray& stream, quint8 pieceRule, bool closeAtEnd)
{
    QList<QByteArray> pieces;
    // Piece sizes from a small generator: whole stream, single bytes, or sizes
    // up to a power of two.
    quint32 state = 0x9E3779B9u ^ pieceRule;
    const int bits = pieceRule % 16;
    for (qsizetype at = 0; at < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const qsizetype size = bits == 0 ? stream.size() : 1 + qsizetype(state % (1u << bits));
        pieces.append(stream.mid(at, size));
        at += size;
    }
    PlayedConnection connection(pieces, closeAtEnd);
    ReplyReader reader;
    reader.Attach(&connection);
    QList<Outcome> outcomes;
    // Each call takes at least one line or ends the stream.
    for (qsizetype calls = 0; calls <= stream.size() + 2; ++calls) {
        try {
            outcomes.append({false, reader.ReadReply()});
        } catch (const Error& e) {
            outcomes.append({true, e.message()});
            if (e.message() != LinkText::LineTooLong)
                return outcomes;
        }
    }
    Broken("the reader never ran out of bytes");
}

QString Listed(const QList<Outcome>& outcomes)
{
    QString text;
    for (const Outcome& o : outcomes)
        text += (o.failed ? QStringLiteral("failed: ") : QStringLiteral("reply: ")) +
                Shown(o.text.left(200)) + u'\n';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const quint8 pieceRule = data[0];
    const quint8 stretch = data[1];
    QByteArray stream = Input(data + 2, size - 2);
    if (stretch >= 0xF0 && !stream.isEmpty()) {
        // A run of one byte about the line length limit (16376..16391 bytes).
        const qsizetype at = qsizetype(data[2]) % stream.size();
        const qsizetype run = ReplyReader::MaxLineLength - 8 + (stretch & 15);
        stream = stream.left(at) + QByteArray(run, stream[at]) + stream.mid(at + 1);
    }
    const bool closeAtEnd = pieceRule & 0x80;

    const QList<Outcome> expected = Reference(stream, closeAtEnd).Run();
    const QList<Outcome> read = ReadAll(stream, pieceRule, closeAtEnd);
    CHECK(read == expected, "replies differ from the stream read line by line",
          QStringLiteral("read:\n%1expected:\n%2").arg(Listed(read), Listed(expected)));
    for (const Outcome& o : read) {
        if (o.failed)
            continue;
        CHECK(o.text.endsWith(QStringLiteral("\r\n")), "a reply string without its CR LF");
        CHECK(!o.text.startsWith(u' ') && !o.text.startsWith(u'\r'),
              "a reply code with a blank before it", Shown(o.text));
    }
    return 0;
}
