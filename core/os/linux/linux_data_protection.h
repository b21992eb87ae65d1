#pragma once

#include "os/i_data_protection.h"

namespace korvane {
namespace os {

/// Authenticated encryption (libsodium secretbox) under a random per-user key kept in a key
/// file of mode 0600 inside a folder of mode 0700; the stored form is "v1:" + base64.
class LinuxDataProtection : public IDataProtection
{
public:
    explicit LinuxDataProtection(const QString& keyFolder = defaultKeyFolder());

    /// "$XDG_DATA_HOME/KORVANE/keys" (or its usual default under the home folder).
    static QString defaultKeyFolder();

    QString protect(const QString& text) override;
    OpenResult unprotect(const QString& stored) override;

private:
    QString m_keyFolder;
    bool m_ready = false;
};

} // namespace os
} // namespace korvane
