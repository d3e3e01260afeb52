/*
 * Turns the numeric codes of a failed or refused MQTT connection into one Polish sentence that
 * names the broker. One function reads libmosquitto's return code together with the system's
 * errno, the other the code of a CONNACK. Codes with a known meaning have their own wording, and
 * the others get a general sentence that keeps the number, so the cause can still be looked up.
 * Neither function keeps state between calls.
 */
#include "publish/MqttMessages.h"

#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace
{
QString SystemText(int e)
{
    // strerror gives its text in the encoding of the current locale, hence fromLocal8Bit. The text
    // is copied into the QString at once, as a later strerror call may overwrite the buffer.
    return QString::fromLocal8Bit(strerror(e));
}
} // namespace

// The errno comes in as an argument because any later system call may change the global one; the
// caller has to save it right after the failure. It is read only for MOSQ_ERR_ERRNO.
QString MqttFailureText(const QString& broker, int mosqError, int systemErrno)
{
    switch (mosqError) {
    case MOSQ_ERR_ERRNO:
        // Every branch of this inner switch returns, its default included, so control cannot run
        // on into MOSQ_ERR_CONN_LOST.
        switch (systemErrno) {
        case ECONNREFUSED:
            return QStringLiteral("Broker MQTT %1 nie przyjmuje połączeń (połączenie odrzucone)")
                .arg(broker);
        case ETIMEDOUT:
            return QStringLiteral("Broker MQTT %1 nie odpowiada (przekroczony czas połączenia)")
                .arg(broker);
        case ECONNRESET:
        case EPIPE:
            return QStringLiteral("Broker MQTT %1 zerwał połączenie").arg(broker);
        case EHOSTUNREACH:
        case ENETUNREACH:
            return QStringLiteral("Broker MQTT %1 jest nieosiągalny (brak trasy w sieci)")
                .arg(broker);
        // An errno of 0 means the system named no error, so the text is the same as for a lost
        // connection instead of "error 0".
        case 0:
            return QStringLiteral("Utracono połączenie z brokerem MQTT %1").arg(broker);
        default:
            // The three texts go in with a single arg call, which replaces the markers in one
            // pass. With chained calls, a "%2" inside the broker's name would be taken for a
            // marker.
            return QStringLiteral("Błąd połączenia z brokerem MQTT %1: błąd systemu %2 (%3)")
                .arg(broker, QString::number(systemErrno), SystemText(systemErrno));
        }
    case MOSQ_ERR_CONN_LOST:
        return QStringLiteral("Utracono połączenie z brokerem MQTT %1").arg(broker);
    case MOSQ_ERR_NO_CONN:
        return QStringLiteral("Brak połączenia z brokerem MQTT %1").arg(broker);
    case MOSQ_ERR_TLS:
        // The library has one code for several TLS faults, so the sentence lists the likely causes
        // for the operator to check.
        return QStringLiteral(
                   "Broker MQTT %1: błąd TLS (certyfikat brokera nie pasuje do pliku CA, "
                   "broker nie przyjął certyfikatu klienta albo nie mówi TLS)")
            .arg(broker);
    case MOSQ_ERR_TLS_HANDSHAKE:
        return QStringLiteral("Broker MQTT %1: nieudane uzgadnianie TLS").arg(broker);
    case MOSQ_ERR_EAI:
        return QStringLiteral("Nie można znaleźć adresu brokera MQTT %1").arg(broker);
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("Broker MQTT %1 przestał odpowiadać (brak odpowiedzi w czasie "
                              "keepalive)")
            .arg(broker);
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
        return QStringLiteral("Broker MQTT %1 przysłał niezrozumiałą odpowiedź (błąd protokołu)")
            .arg(broker);
    case MOSQ_ERR_NOMEM:
        return QStringLiteral("Brak pamięci dla połączenia z brokerem MQTT %1").arg(broker);
    case MOSQ_ERR_INVAL:
        return QStringLiteral("Nieprawidłowe ustawienia połączenia z brokerem MQTT %1").arg(broker);
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        return QStringLiteral("Broker MQTT %1 nie przyjmuje tak dużych wiadomości").arg(broker);
    case MOSQ_ERR_NOT_SUPPORTED:
        return QStringLiteral("Biblioteka MQTT nie obsługuje żądanej funkcji (połączenie z %1)")
            .arg(broker);
    default:
        break;
    }
    // Reached only through the default above. The library's English text is put in brackets after
    // its code, inside the Polish sentence.
    return QStringLiteral("Błąd połączenia z brokerem MQTT %1 (kod biblioteki %2: %3)")
        .arg(broker, QString::number(mosqError), QString::fromUtf8(mosquitto_strerror(mosqError)));
}

QString MqttRefusalText(const QString& broker, int code, bool v5)
{
    QString why;
    // The two protocol versions number their refusals differently, so the code means nothing
    // without `v5`: a bad user name or password is 4 in MQTT 3.1.1 and 134 in MQTT 5. A 4 looked
    // up in the MQTT 5 table would end as "kod odmowy 4".
    if (!v5) {
        switch (code) {
        case CONNACK_REFUSED_PROTOCOL_VERSION:
            why = QStringLiteral("nie obsługuje protokołu MQTT 3.1.1");
            break;
        case CONNACK_REFUSED_IDENTIFIER_REJECTED:
            why = QStringLiteral("identyfikator klienta niedozwolony (ClientId)");
            break;
        case CONNACK_REFUSED_SERVER_UNAVAILABLE:
            why = QStringLiteral("usługa chwilowo niedostępna");
            break;
        // Wrong credentials and missing authorisation share one text, so the message does not tell
        // the operator which of the two the broker meant. The MQTT 5 table does the same.
        case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
        case CONNACK_REFUSED_NOT_AUTHORIZED:
            why = QStringLiteral("zły użytkownik lub hasło");
            break;
        default:
            why = QStringLiteral("kod odmowy %1").arg(code);
        }
    } else {
        switch (code) {
        case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
            why = QStringLiteral("nie obsługuje protokołu MQTT 5");
            break;
        case MQTT_RC_CLIENTID_NOT_VALID:
            why = QStringLiteral("identyfikator klienta niedozwolony (ClientId)");
            break;
        case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        case MQTT_RC_NOT_AUTHORIZED:
            why = QStringLiteral("zły użytkownik lub hasło");
            break;
        case MQTT_RC_SERVER_UNAVAILABLE:
            why = QStringLiteral("usługa chwilowo niedostępna");
            break;
        case MQTT_RC_SERVER_BUSY:
            why = QStringLiteral("broker jest przeciążony");
            break;
        case MQTT_RC_BANNED:
            why = QStringLiteral("klient zablokowany");
            break;
        case MQTT_RC_BAD_AUTHENTICATION_METHOD:
            why = QStringLiteral("nieobsługiwana metoda uwierzytelniania");
            break;
        case MQTT_RC_QUOTA_EXCEEDED:
            why = QStringLiteral("przekroczony limit brokera");
            break;
        // Both redirections are only reported; the address of the other server, if the broker sent
        // one, is not available here.
        case MQTT_RC_USE_ANOTHER_SERVER:
        case MQTT_RC_SERVER_MOVED:
            why = QStringLiteral("broker odsyła do innego serwera");
            break;
        case MQTT_RC_CONNECTION_RATE_EXCEEDED:
            why = QStringLiteral("za częste próby połączenia");
            break;
        // A code without its own wording keeps its number: 128, the unspecified error of MQTT 5,
        // gives "kod odmowy 128".
        default:
            why = QStringLiteral("kod odmowy %1").arg(code);
        }
    }
    // Every branch of both tables sets `why`, defaults included, so the sentence does not end with
    // an empty reason. A new case must set it too.
    return QStringLiteral("Broker MQTT %1 odrzucił połączenie: %2").arg(broker, why);
}
