#pragma once

#include "helper_client.h"
#include "os/ike_dialer.h"

namespace korvane::os {

/// IKEv2 dial-up, done by the helper through charon: each operation is one call, its values
/// travel as fields, and the password in the call only.
class HelperIkeDialer : public IIkeDialer
{
public:
    explicit HelperIkeDialer(HelperClient client = {}) : m_client(std::move(client)) {}

    DialUpResult writeEntry(const QString& entryName, DialUpKind kind, const QString& host,
                            const QString& user) override
    {
        return result(m_client.call(&DialUpProxy::IkeWriteEntry, entryName, int(kind), host, user));
    }
    DialUpResult dial(const QString& entryName, const QString& user,
                      const QString& password) override;
    /// False when the helper cannot say.
    bool isConnected(const QString& entryName) override;
    DialUpResult hangUp(const QString& entryName) override
    {
        return result(m_client.call(&DialUpProxy::IkeHangUp, entryName));
    }
    DialUpResult deleteEntry(const QString& entryName) override
    {
        return result(m_client.call(&DialUpProxy::IkeDeleteEntry, entryName));
    }

private:
    /// The dial-up result of the helper's answer, made on this side from its error:
    /// DaemonUnavailable when it cannot be asked or does not authorize us.
    static DialUpResult result(const HelperReply& reply);

    HelperClient m_client;
    helper::CallTimeouts m_timeouts;
};

} // namespace korvane::os
