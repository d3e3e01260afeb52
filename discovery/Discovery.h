#pragma once

#include "model/SystemModel.h"
#include "protocol/Commander.h"

#include <QStringList>

// Finds the modules present, reads every present module's channel settings and
// relay states into the model, and returns the module list ("MASTER", then
// "SLAVE n" for each present slave), writing ModuleOfListItem[1..] to match.
// Nothing is cleared first. Any failed exchange or conversion throws before
// the list is returned; what was written so far stays.
QStringList Discover(Commander& link, SystemModel& model);
