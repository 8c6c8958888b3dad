/*
 * Takes one connection's bytes through three stages: proving knowledge of the token, greeting, and
 * handing on requests. feed cuts the bytes into lines and passes them to handleLine, where
 * m_authenticated and then m_greeted decide which stage a line meets; neither is set back to
 * false. A false result travels up through feed and tells the caller to close. The send, log,
 * greet and dispatch hooks are called without a check, so they must be set, while token and nonce
 * may be left empty.
 */
#include "Host/HostRequestGate.h"

#include "Host/HostAuth.h"

namespace {
const QString kRequestOp = QStringLiteral("op");
}

HostRequestGate::HostRequestGate(Hooks hooks, qsizetype maxLineBytes)
    : m_hooks(std::move(hooks)), m_splitter(maxLineBytes)
{
}

bool HostRequestGate::feed(const char *data, qsizetype size)
{
    // The lines completed before an over-long one are still answered.
    for (const QByteArray &line : m_splitter.append(data, size)) {
        // Stops at the first refusal, so lines that came after it in the same chunk are dropped
        // unhandled.
        if (!handleLine(line))
            return false;
    }
    if (m_splitter.overflowed()) {
        m_hooks.send(HostProtocol::errorEvent(QStringLiteral("request line too long")));
        return false;
    }
    return true;
}

bool HostRequestGate::handleLine(const QByteArray &line)
{
    const std::optional<QJsonObject> request = HostProtocol::decode(line);
    if (!request) {
        m_hooks.send(HostProtocol::errorEvent(QStringLiteral("malformed JSON")));
        // Before authentication a bad line ends the connection; afterwards it costs only this
        // error event.
        return m_authenticated;
    }
    const QJsonValue opValue = request->value(kRequestOp);
    const std::optional<QString> op = opValue.isString() ? std::optional(opValue.toString()) : std::nullopt;

    if (!m_authenticated) {
        const QString token = m_hooks.token ? m_hooks.token() : QString();
        // With an unset token hook or an empty token this test fails, so such a host refuses every
        // client.
        if (op == QLatin1String("auth") && !token.isEmpty()) {
            const QJsonValue nonce = request->value(QStringLiteral("nonce"));
            if (!m_clientNonce && HostAuth::isNonce(nonce)) {
                // The host proves itself first; the client's proof comes next.
                m_clientNonce = nonce.toString();
                m_hostNonce = m_hooks.nonce ? m_hooks.nonce() : HostAuth::newNonce();
                m_hooks.send(HostAuth::challenge(m_hostNonce, HostAuth::hostProof(token, *m_clientNonce, m_hostNonce)));
                return true;
            }
            // The second auth message gets one try: m_clientNonce is already set, so a wrong proof
            // falls through to the rejection below. Success sends nothing; the next line is
            // expected to be the hello.
            if (m_clientNonce
                && HostAuth::proofMatches(HostAuth::clientProof(token, m_hostNonce, *m_clientNonce),
                                          request->value(QStringLiteral("proof")))) {
                m_authenticated = true;
                return true;
            }
            if (!m_clientNonce && request->contains(QStringLiteral("token"))) {
                m_hooks.log(DiagLevel::warning, QStringLiteral("host_client_rejected"),
                            QStringLiteral("rejected a client that signs in the old way (with the token itself)"), {});
                m_hooks.send(HostProtocol::errorEvent(HostAuth::outdatedClientText, QStringLiteral("unauthorized")));
                return false;
            }
        }
        m_hooks.log(DiagLevel::warning, QStringLiteral("host_client_rejected"),
                    QStringLiteral("rejected a client connection with a missing/invalid token"), {});
        m_hooks.send(HostProtocol::errorEvent(QStringLiteral("unauthorized"), QStringLiteral("unauthorized")));
        return false;
    }

    if (!m_greeted) {
        const std::optional<QJsonValue> id = HostProtocol::requestId(*request);
        if (op != QLatin1String("hello")) {
            // A wrong first request is answered and the client may try again, whereas a refused
            // protocol version closes the connection.
            m_hooks.send(HostProtocol::failure(id, QStringLiteral("send hello first")));
            return true;
        }
        if (const std::optional<QString> refusal = HostProtocol::helloError(*request)) {
            m_hooks.log(DiagLevel::warning, QStringLiteral("host_client_hello_refused"),
                        QStringLiteral("client hello refused: ") + *refusal, {});
            m_hooks.send(HostProtocol::failure(id, *refusal));
            return false;
        }
        m_greeted = true;
        const QJsonValue client = request->value(QStringLiteral("client"));
        const std::optional<qint64> protocol = HostProtocol::integer(request->value(QStringLiteral("protocol")));
        m_hooks.log(DiagLevel::info, QStringLiteral("host_client_connected"), QStringLiteral("a client attached"),
                    {{QStringLiteral("client"), client.isString() ? client.toString() : QString()},
                     {QStringLiteral("protocol"), protocol ? QString::number(*protocol) : QString()}});
        m_hooks.greet(*request);
        return true;
    }

    // A second hello gets no special treatment and comes here like other requests.
    m_hooks.dispatch(*request);
    return true;
}
