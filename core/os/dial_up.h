#pragma once

#include "shared_types.h"

namespace korvane {
namespace os {

/// The program's own dial-up tunnels: writes the program's entry for a kind, dials it, hangs it up
/// and removes the entries. Failures come back with their already translated text.
class DialUp
{
public:
    enum Kind
    {
        Pptp = 0,
        L2tp = 1,
        IKEv2 = 2
    };

    virtual ~DialUp() = default;

    /// Whether this system can carry tunnels of `kind` at all.
    virtual bool supports(Kind kind) = 0;
    /// Hangs up the program's own active connection and removes the program's entries.
    virtual OperationResult disconnect() = 0;
    /// Writes the entry for `kind` and dials it, blocking until the dial ends; `sharedKey` is
    /// used by L2TP only, `notAdmin` tells that the process is not elevated.
    virtual OperationResult connect(Kind kind, const QString& host, const QString& user,
                                    const QString& password, const QString& sharedKey,
                                    bool notAdmin) = 0;
};

} // namespace os
} // namespace korvane
