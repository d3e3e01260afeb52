#include "ui/Handlers.h"

namespace ui
{

namespace
{
bool waiting = false;
} // namespace

bool WaitingForMaster()
{
    return waiting;
}

MasterWaitScope::MasterWaitScope() : outer_(waiting)
{
    waiting = true;
}

MasterWaitScope::~MasterWaitScope()
{
    waiting = outer_;
}

} // namespace ui
