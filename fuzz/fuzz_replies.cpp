// The reply forms of the scan, the relay state, the live preview (all
// channels, and one channel on a double-click) and the clock, read from replies
// of any kind. Checked against the forms matched by hand: a reply matches
// exactly when it is of the form, the groups are the digits as they came, a
// group that does not fit its integer fails with the conversion's error, and
// the preview's row and the clock dialog's fields show what the reply says.
//
// Input: a byte that picks the module polled and the cell double-clicked, then
// one reply string (Windows-1250).

#include "FuzzCheck.h"
#include "FuzzForms.h"
#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/GridModel.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"
#include "monitor/RecordList.h"
#include "protocol/Commander.h"
#include "protocol/Replies.h"

namespace
{

// Answers every command with the same reply.
class SameReply : public Commander
{
public:
    explicit SameReply(QString reply) : reply_(std::move(reply)) {}
    QString SendCommand(const QString& command) override
    {
        sent.append(command);
        return reply_;
    }
    QString ExchangeOnce(const QString& command) override { return SendCommand(command); }
    bool Connected() const override { return true; }
    QStringList sent;

private:
    QString reply_;
};

QStringList Form(const char* text)
{
    // "#" a group, every other character a literal of its own.
    QStringList parts;
    for (const char* c = text; *c; ++c)
        parts.append(QString(QChar::fromLatin1(*c)));
    return parts;
}

template <typename F> std::optional<QString> ErrorOf(F f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return std::nullopt;
}

void CheckScan(const QString& reply)
{
    const auto g = MatchForm(reply, Form("RSM#.OK"), false);
    const auto expectedError = ErrorOf([&] {
        if (g)
            StrToInt64((*g)[0]);
    });
    std::optional<PerModule<bool>> present;
    const auto error = ErrorOf([&] { present = ScanReply(reply); });
    CHECK(error == expectedError, "the scan's conversion differs", error.value_or(u"none"_qs));
    if (error)
        return;
    CHECK(present.has_value() == g.has_value(), "the scan matched otherwise", Shown(reply));
    if (!g)
        return;
    const qint64 n = StrToInt64((*g)[0]);
    CHECK((*present)[0], "the MASTER not present after a scan");
    for (int m = 1; m < ModuleCount; ++m)
        CHECK((*present)[size_t(m)] == bool((n >> m) & 1), "a module's presence differs");
}

void CheckRelayState(const QString& reply)
{
    const auto g = MatchForm(reply, Form("RCR#.#.#.#-#-#.#-#-#"), true);
    std::optional<qint32> state;
    const auto error = ErrorOf([&] { state = ChannelStateReply(reply); });
    const auto expectedError = ErrorOf([&] {
        if (g)
            StrToInt((*g)[2]);
    });
    CHECK(error == expectedError, "the relay state's conversion differs");
    if (error)
        return;
    CHECK(state.has_value() == g.has_value(), "the relay state matched otherwise", Shown(reply));
    if (g)
        CHECK(*state == StrToInt((*g)[2]), "another relay state");
}

void CheckClock(const QString& reply)
{
    const auto g = MatchForm(reply, Form("RTGC#-#-#.#:#:#"), true);
    const ClockFields clock = ClockFieldsOfReply(reply);
    if (!g) {
        CHECK(clock.time.isEmpty() && clock.date.isEmpty(), "clock fields from no clock reply",
              Shown(reply));
        return;
    }
    const auto two = [&](int i) { return TwoDigits((*g)[i]); };
    CHECK(clock.time == two(3) + u':' + two(4) + u':' + two(5), "another time",
          clock.time + u" of "_qs + Shown(reply));
    CHECK(clock.date == two(0) + u'-' + two(1) + u'-' + two(2), "another date",
          clock.date + u" of "_qs + Shown(reply));
}

// The preview's tick over one present module, and a double-click on one cell.
void CheckPreview(const QString& reply, int module, int column)
{
    SystemModel model;
    model.ModulePresent[size_t(module)] = true;
    for (int m = 0; m < ModuleCount; ++m) {
        for (int k = 0; k < AnalogCount; ++k) {
            model.LowThreshold[size_t(m)][size_t(k)] = m - k;
            model.HighThreshold[size_t(m)][size_t(k)] = 100.0 * (k + 1);
            model.ChannelUnit[size_t(m)][size_t(k)] = QStringLiteral("j%1").arg(k);
        }
    }
    GridModel grid(Preview::Columns());
    grid.AppendRows(ModuleCount);
    RecordList list;
    SameReply link(reply);
    Preview preview(link, model, grid, list);

    const auto g = MatchForm(reply, Form("RCR#.#.#.#.#.#.#.#.#.#.#-#-#.#-#-#"), true);
    const std::optional<AllChannelsReply> parsed = ParseAllChannels(reply);
    CHECK(parsed.has_value() == g.has_value(), "the all-channels form matched otherwise",
          Shown(reply));
    if (g) {
        CHECK(parsed->module == (*g)[0], "another module group");
        for (int k = 0; k < 4; ++k)
            CHECK(parsed->currents[size_t(k)] == (*g)[2 + k], "another current group");
        for (int j = 0; j < 4; ++j)
            CHECK(parsed->states[size_t(j)] == (*g)[6 + j], "another state group");
    }
    // The cells as the tick should leave them, or the error it should end with.
    QStringList cells(grid.ColumnCount());
    const auto expectedError = ErrorOf([&] {
        if (!g)
            return;
        const qint32 n = StrToInt((*g)[0]);
        cells[0] = (*g)[0] == u"0" ? u"Master"_qs : u"Slave "_qs + (*g)[0];
        for (int k = 0; k < 4; ++k) {
            const qint32 current = StrToInt((*g)[2 + k]);
            if (n >= 0 && n < ModuleCount)
                cells[1 + k] =
                    FixedText(ScaledValue(model.LowThreshold[size_t(n)][size_t(k)],
                                          model.HighThreshold[size_t(n)][size_t(k)], current),
                              4, 3) +
                    u"  "_qs + model.ChannelUnit[size_t(n)][size_t(k)];
        }
        for (int j = 0; j < 4; ++j)
            cells[5 + j] = (*g)[6 + j];
    });
    const auto error = ErrorOf([&] { preview.RunPreviewPass(); });
    CHECK(error == expectedError, "the preview tick ended otherwise",
          error.value_or(u"none"_qs) + u" / "_qs + expectedError.value_or(u"none"_qs));
    CHECK(link.sent == QStringList{QStringLiteral("CR%1.255.").arg(module)},
          "the tick sent other commands");
    if (!error) {
        for (int c = 0; c < grid.ColumnCount(); ++c)
            CHECK(grid.Text(c, module) == cells[c], "a preview cell differs",
                  QStringLiteral("column %1: '%2', expected '%3'")
                      .arg(c)
                      .arg(Shown(grid.Text(c, module)), Shown(cells[c])));
    }

    // The double-click reads one channel and lists its reading.
    const auto one = MatchForm(reply, Form("RRI#N#V#"), true);
    const std::optional<std::array<QString, 3>> reading = ParseSingleReading(reply);
    CHECK(reading.has_value() == one.has_value(), "the single-reading form matched otherwise",
          Shown(reply));
    const QString before = grid.Text(column, module);
    preview.ListCellSnapshot(column, module);
    if (!one) {
        CHECK(list.RowCount() == 0 && grid.Text(column, module) == before,
              "a double-click listed a reply that is not a reading");
        return;
    }
    CHECK(link.sent.last() == QStringLiteral("CR%1.%2.").arg(module).arg(column - 1),
          "the double-click asked another channel");
    CHECK(list.RowCount() == 1, "a reading not listed once");
    CHECK(list.Text(2, 0) == (*one)[0] && list.Text(3, 0) == (*one)[1] &&
              list.Text(5, 0) == (*one)[2] && grid.Text(column, module) == (*one)[2],
          "a reading listed otherwise than it came", Shown(reply));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString reply = FromCp1250(Input(data + 1, size - 1)) + u"\r\n"_qs;
    CheckScan(reply);
    CheckRelayState(reply);
    CheckClock(reply);
    CheckPreview(reply, data[0] % ModuleCount, data[0] / ModuleCount + 1);
    return 0;
}
