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
        return ask(helper::method::IkeWriteEntry, {entryName, qint32(kind), host, user});
    }
    DialUpResult dial(const QString& entryName, const QString& user,
                      const QString& password) override
    {
        return ask(helper::method::IkeDial, {entryName, user, password}, m_timeouts.dialMs);
    }
    /// False when the helper cannot say.
    bool isConnected(const QString& entryName) override;
    DialUpResult hangUp(const QString& entryName) override
    {
        return ask(helper::method::IkeHangUp, {entryName});
    }
    DialUpResult deleteEntry(const QString& entryName) override
    {
        return ask(helper::method::IkeDeleteEntry, {entryName});
    }

private:
    /// The helper's result; InvalidInput when it refused a value, DaemonUnavailable when it
    /// cannot be asked or does not authorize us.
    DialUpResult ask(const QString& method, const QVariantList& arguments, int timeoutMs = -1);

    HelperClient m_client;
    helper::CallTimeouts m_timeouts;
};

} // namespace korvane::os
