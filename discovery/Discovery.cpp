/*
 * Finds out which modules are present, copies their settings over the link into the model, and
 * names them for the module list. The scan has to come first, because the reading loop and the
 * list both go by the presence flags it leaves. What a reply gives is stored before the next
 * command goes out, so an exception leaves the model filled up to that point.
 */
#include "discovery/Discovery.h"

#include "model/Convert.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"

namespace
{

void ScanModules(Commander& link, SystemModel& model)
{
    if (const auto present = ScanReply(link.SendCommand(Cmd::ScanModules())))
        model.ModulePresent = *present;
    // Module 0 counts as present whatever the scan says; set after the copy above, which
    // overwrites the whole array.
    model.ModulePresent[0] = true;
}

QString ReadRegisterText(Commander& link, int module, int reg)
{
    return RegisterText(link.SendCommand(Cmd::ReadRegister(module, reg)));
}

// A reply that is not a register reply leaves the four periods as they were.
void ReadPeriods(Commander& link, int module, int reg, qint32* periods)
{
    if (const auto read = RegisterPeriods(link.SendCommand(Cmd::ReadRegister(module, reg))))
        std::copy(read->begin(), read->end(), periods);
}

// A reply of another form leaves the state as it was; a number above 255 keeps only its low 8
// bits.
void ReadRelay(Commander& link, int module, Relay relay, quint8& state)
{
    const std::optional<qint32> read =
        ChannelStateReply(link.SendCommand(Cmd::ReadChannel(module, RelayChannel(relay))));
    if (read)
        state = quint8(*read);
}

void ReadModule(Commander& link, SystemModel& model, int m)
{
    const size_t i = size_t(m);
    for (int k = 0; k < AnalogCount; ++k)
        model.LowThreshold[i][size_t(k)] =
            StrToFloat(ReadRegisterText(link, m, Register::LowThreshold(k)));
    for (int k = 0; k < AnalogCount; ++k)
        model.HighThreshold[i][size_t(k)] =
            StrToFloat(ReadRegisterText(link, m, Register::HighThreshold(k)));
    for (int k = 0; k < AnalogCount; ++k)
        model.ChannelUnit[i][size_t(k)] = ReadRegisterText(link, m, Register::Unit(k));
    ReadPeriods(link, m, Register::AnalogPeriods, &model.MeasureInterval[i][0]);
    ReadPeriods(link, m, Register::OtherPeriods, &model.MeasureInterval[i][AnalogCount]);
    ReadRelay(link, m, Relay::C1, model.RelayState[i][0]);
    ReadRelay(link, m, Relay::C2, model.RelayState[i][1]);
}

QStringList ModuleList(SystemModel& model)
{
    QStringList items{QStringLiteral("MASTER")};
    for (const int n : model.PresentModules()) {
        if (n == 0)
            continue;
        // The size before the append is the index of the new item: with slaves 3 and 7 alone,
        // entries 1 and 2 are written.
        model.ModuleOfListItem[size_t(items.size())] = n;
        items.append(QStringLiteral("SLAVE %1").arg(n));
    }
    return items;
}

} // namespace

QStringList Discover(Commander& link, SystemModel& model)
{
    ScanModules(link, model);
    for (const int m : model.PresentModules())
        ReadModule(link, model, m);
    return ModuleList(model);
}
