#pragma once

#include <QString>

// One Polish line for the operator and the journal of what libmosquitto or
// the broker said; the English text of libmosquitto never stands alone.

// A libmosquitto return code (MOSQ_ERR_*) of a connection to `broker`
// ("host:port"), with the system's errno where the code is MOSQ_ERR_ERRNO.
QString MqttFailureText(const QString& broker, int mosqError, int systemErrno);
// A CONNACK that refused the connection: the reason code of MQTT 5 or the
// return code of 3.1.1.
QString MqttRefusalText(const QString& broker, int reasonCode, bool v5);
