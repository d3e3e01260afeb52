#pragma once

#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>
#include <optional>

// Data and config folders of a benchmark's own for as long as it runs, so the
// archive and the settings it fills are never the user's. A process the
// benchmark starts inherits them.
class ScratchHome
{
public:
    ScratchHome()
    {
        if (qEnvironmentVariableIsSet("TELVARO_SCRATCH_HOME"))
            return;
        dir_.emplace();
        const QByteArray path = dir_->path().toLocal8Bit();
        qputenv("XDG_DATA_HOME", path + "/data");
        qputenv("XDG_CONFIG_HOME", path + "/config");
        qputenv("TELVARO_SCRATCH_HOME", path);
    }

private:
    std::optional<QTemporaryDir> dir_;
};
