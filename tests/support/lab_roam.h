#pragma once

// A change of network under a live tunnel in the lab: the client's uplink moves to another link
// (`lab roam`) or the machine "resumes", and the chain, followed by a PathFollower, must be
// Connected again after re-establishing in place. What the tests and the path benchmark drive.

#include "support/lab_rig.h"
#include "support/lab_wire.h"

#include <QList>
#include <QString>
#include <functional>

namespace korvane::test {

struct PathChangeOutcome
{
    /// The chain re-established in place and was Connected again.
    bool reestablished = false;
    /// From the end of the change (the new route in place, the resume announced) to Connected.
    qint64 msToConnected = -1;
    /// What left the client's uplinks from before the change to Connected.
    QList<WireFlow> flows;
    /// Modes the chain published meanwhile.
    QVector<int> modes;
    QString error;
};

/// Resets the wire counters, runs `change` (which returns false when it could not be made) and
/// waits up to `limitMs` for the chain to be Connected again after a re-establishment.
PathChangeOutcome followPathChange(LabRig& rig, const std::function<bool()>& change,
                                   qint64 limitMs);

/// What may leave while a tunnel over `protocol` ("udp", "tcp", "ikev2") is re-established in
/// place: the link's housekeeping on either uplink and the VPN server's protocol ports, nothing
/// else; the service is asked only through the tunnel.
QList<WireRule> inPlaceAllowed(const LabEnv& env, const QString& protocol);

} // namespace korvane::test
