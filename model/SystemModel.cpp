/*
 * Names the channels in protocol order and lists the present modules by scanning the presence
 * table upwards, which gives the ascending order.
 */
#include "model/SystemModel.h"

const std::array<QString, ChannelCount> ChannelNames = {
    QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3"), QStringLiteral("A4"),
    QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("C1"), QStringLiteral("C2"),
};

std::vector<int> SystemModel::PresentModules() const
{
    std::vector<int> modules;
    for (int m = 0; m < ModuleCount; ++m)
        if (ModulePresent[size_t(m)])
            modules.push_back(m);
    return modules;
}
