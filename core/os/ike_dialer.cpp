/*
 * The base storeSharedKey ignores its arguments and always fails with Unsupported.
 */
#include "ike_dialer.h"

namespace korvane::os {

DialUpResult IIkeDialer::storeSharedKey(const QString&, const QString&)
{
    return {DialUpError::Unsupported,
            QStringLiteral("no dial-up kind with a shared key is available on this platform"),
            QString()};
}

} // namespace korvane::os
