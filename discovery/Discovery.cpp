#include "discovery/Discovery.h"

#include "model/Codepage.h"
#include "model/Convert.h"

#include <QRegularExpression>

namespace
{

const QRegularExpression& ScanForm()
{
    static const QRegularExpression form(QStringLiteral(R"(RSM(\d+)\.OK)"));
    return form;
}

const QRegularExpression& RegisterForm()
{
    static const QRegularExpression form(QStringLiteral(
        R"(^RM(\d+)\.(\d+)\.(\d+):(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),)"));
    return form;
}

const QRegularExpression& ChannelStateForm()
{
    static const QRegularExpression form(
        QStringLiteral(R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))"));
    return form;
}

constexpr int FirstByteGroup = 4; // groups 4..11 are the register's eight bytes
constexpr int RegisterBytes = 8;

QString RegisterCommand(int module, int reg)
{
    return QStringLiteral("M%1.%2.1.").arg(module).arg(reg);
}

void ScanModules(Commander& link, SystemModel& model)
{
    const QRegularExpressionMatch match =
        ScanForm().match(link.SendCommand(QStringLiteral("SM0.")));
    if (match.hasMatch()) {
        const qint64 present = StrToInt64(match.captured(1));
        for (int m = 1; m < ModuleCount; ++m)
            model.ModulePresent[m] = (present >> m) & 1;
    }
    model.ModulePresent[0] = 1;
}

double ReadThreshold(Commander& link, int module, int reg)
{
    return StrToFloat(RegisterText(link.SendCommand(RegisterCommand(module, reg))));
}

// Four periods of 16 bits, high byte first, into `periods`; unchanged when the
// reply is not a register reply.
void ReadPeriods(Commander& link, int module, int reg, qint32* periods)
{
    const QRegularExpressionMatch match =
        RegisterForm().match(link.SendCommand(RegisterCommand(module, reg)));
    if (!match.hasMatch())
        return;
    qint32 bytes[RegisterBytes];
    for (int i = 0; i < RegisterBytes; ++i)
        bytes[i] = StrToInt(match.captured(FirstByteGroup + i));
    for (int k = 0; k < 4; ++k)
        periods[k] = qint32(qint64(bytes[2 * k]) * 256 + bytes[2 * k + 1]);
}

void ReadRelay(Commander& link, int module, int channel, quint8& state)
{
    const QRegularExpressionMatch match = ChannelStateForm().match(
        link.SendCommand(QStringLiteral("CR%1.%2.").arg(module).arg(channel)));
    if (match.hasMatch())
        state = quint8(StrToInt(match.captured(3)));
}

void ReadModule(Commander& link, SystemModel& model, int m)
{
    for (int k = 0; k < AnalogCount; ++k)
        model.LowThreshold[m][k] = ReadThreshold(link, m, 1 + k);
    for (int k = 0; k < AnalogCount; ++k)
        model.HighThreshold[m][k] = ReadThreshold(link, m, 5 + k);
    for (int k = 0; k < AnalogCount; ++k)
        model.ChannelUnit[m][k] = RegisterText(link.SendCommand(RegisterCommand(m, 9 + k)));
    ReadPeriods(link, m, 13, &model.MeasureInterval[m][0]);
    ReadPeriods(link, m, 14, &model.MeasureInterval[m][4]);
    ReadRelay(link, m, 6, model.RelayState[m][0]);
    ReadRelay(link, m, 7, model.RelayState[m][1]);
}

QStringList ModuleList(SystemModel& model)
{
    QStringList items{QStringLiteral("MASTER")};
    for (int n = 1; n < ModuleCount; ++n) {
        if (model.ModulePresent[n] != 1)
            continue;
        model.ModuleOfListItem[items.size()] = n;
        items.append(QStringLiteral("SLAVE %1").arg(n));
    }
    return items;
}

} // namespace

QString RegisterText(const QString& reply)
{
    const QRegularExpressionMatch match = RegisterForm().match(reply);
    QString text;
    if (!match.hasMatch())
        return text;
    for (int i = 0; i < RegisterBytes; ++i) {
        const qint32 value = StrToInt(match.captured(FirstByteGroup + i));
        if (value == 0)
            break;
        text += Cp1250Char(quint8(value));
    }
    return text;
}

QStringList Discover(Commander& link, SystemModel& model)
{
    ScanModules(link, model);
    for (int m = 0; m < ModuleCount; ++m) {
        if (model.ModulePresent[m] == 1)
            ReadModule(link, model, m);
    }
    return ModuleList(model);
}
