#pragma once

#include "helper_client.h"
#include "os/ike_dialer.h"

namespace korvane::os {

/// IKEv2 dial-up, done by the helper through charon. The password travels in the call only.
class HelperIkeDialer : public IIkeDialer
{
public:
    explicit HelperIkeDialer(HelperClient client = {});

    DialUpResult writeEntry(const QString& entryName, DialUpKind kind, const QString& host,
                            const QString& user) override;
    /// No kind available here takes a shared key: Unsupported, and the key goes nowhere.
    DialUpResult storeSharedKey(const QString& entryName, const QString& key) override;
    DialUpResult dial(const QString& entryName, const QString& user,
                      const QString& password) override;
    bool isConnected(const QString& entryName) override;
    DialUpResult hangUp(const QString& entryName) override;
    DialUpResult deleteEntry(const QString& entryName) override;

private:
    DialUpResult ask(const QString& method, const QVariantList& arguments, int timeoutMs);

    HelperClient m_client;
    helper::CallTimeouts m_timeouts;
};

} // namespace korvane::os
