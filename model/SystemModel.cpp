#include "model/SystemModel.h"

const std::array<QString, ChannelCount> ChannelNames = {
    QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3"), QStringLiteral("A4"),
    QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("C1"), QStringLiteral("C2"),
};
