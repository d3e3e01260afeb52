/*
 * Turns one alarm event into the MQTT topic and the JSON text to publish. The JSON is appended
 * piece by piece to a single buffer in a fixed key order: literal pieces bring the keys, commas
 * and braces, and small helpers write a value or null. Topic and payload name the channel through
 * the same helper, so the two agree.
 */
#include "publish/AlarmPayload.h"

#include "alarm/AlarmEvent.h"
#include "model/SystemModel.h"
#include "publish/MqttPayload.h"

#include <cmath>

namespace
{

void AppendStringOrNull(QByteArray& out, QStringView text)
{
    // An empty text becomes null, so a subscriber does not get "" for these keys.
    if (text.isEmpty())
        out.append("null");
    else
        AppendJsonString(out, text);
}

// A double that is no JSON number (NaN, infinite) is null.
void AppendDouble(QByteArray& out, double value)
{
    if (!std::isfinite(value))
        out.append("null");
    else
        out.append(NumberText(value).toLatin1());
}

QByteArray ChannelLevel(int channel)
{
    // A channel outside the table is written as its number, -1 as "-1", so the array is not
    // indexed out of range.
    return channel >= 0 && channel < ChannelCount ? ChannelNames[size_t(channel)].toLatin1()
                                                  : QByteArray::number(channel);
}

const char* UnitOf(AlarmLevel level)
{
    // The texts carry their own JSON quotes, so that null can be returned bare and the caller
    // appends either one unchanged.
    switch (FamilyOf(level)) {
    case AlarmFamily::Loop:
        return "\"mA\"";
    case AlarmFamily::Stale:
        return "\"s\"";
    case AlarmFamily::Level:
        break;
    }
    return "null";
}

} // namespace

QByteArray AlarmTopic(const QByteArray& prefix, QStringView master, int module, int channel)
{
    QByteArray t = prefix;
    // Without this test an empty prefix would give a topic starting with "/", which in MQTT is an
    // extra, empty first level.
    if (!t.isEmpty())
        t.append('/');
    t.append(TopicLevel(master));
    t.append('/');
    t.append(QByteArray::number(module));
    t.append('/');
    t.append(ChannelLevel(channel));
    t.append("/alarm");
    return t;
}

QByteArray AlarmPayload(const AlarmEvent& e, QStringView master)
{
    QByteArray out;
    out.reserve(384);
    out.append("{\"id\":");
    out.append(QByteArray::number(e.id));
    out.append(",\"master\":");
    AppendJsonString(out, master);
    out.append(",\"module\":");
    out.append(QByteArray::number(e.module));
    // The quotes are part of the literals here because ChannelLevel returns bare text, which the
    // topic needs as well.
    out.append(",\"channel\":\"");
    out.append(ChannelLevel(e.channel));
    out.append("\",\"event\":");
    AppendJsonString(out, KindCode(e.kind));
    out.append(",\"level\":");
    AppendStringOrNull(out, e.level == AlarmLevel::None ? QString() : LevelCode(e.level));
    out.append(",\"priority\":");
    out.append(QByteArray::number(int(e.priority)));
    out.append(",\"value\":");
    AppendDouble(out, e.value);
    out.append(",\"limit\":");
    AppendDouble(out, e.limit);
    out.append(",\"unit\":");
    // The unit goes with the value: when the value is NaN or infinite and is written as null, the
    // unit is null too, whatever the level.
    out.append(std::isfinite(e.value) ? UnitOf(e.level) : "null");
    out.append(",\"text\":");
    AppendStringOrNull(out, e.text);
    out.append(",\"device_time\":");
    AppendDeviceTime(out, e.deviceTime);
    out.append(",\"station_time\":\"");
    out.append(UtcText(e.stationMs));
    out.append("\",\"operator\":");
    AppendStringOrNull(out, e.who);
    out.append(",\"station\":");
    AppendStringOrNull(out, e.station);
    out.append(",\"old_limits\":");
    AppendStringOrNull(out, e.oldLimits);
    out.append(",\"new_limits\":");
    AppendStringOrNull(out, e.newLimits);
    out.append(",\"raised_id\":");
    // Only ids from 1 up count as a reference to a raised event; 0 and below are written as null.
    if (e.raisedId > 0)
        out.append(QByteArray::number(e.raisedId));
    else
        out.append("null");
    out.append('}');
    return out;
}
