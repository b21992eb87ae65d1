/*
 * Measures how the chain recovers from a change of network under a live tunnel, and what left the
 * client meanwhile. followPathChange clears the lab's wire counters, listens to the chain's
 * reestablishStarted and modeChanged signals, runs the caller's change, and then keeps the event
 * loop going until Connected follows a re-establishment or the limit passes. Last, it reads the
 * wire flows. inPlaceAllowed extends the connected-state rules with the second link's router.
 */
#include "support/lab_roam.h"

#include "event_wait.h"

#include <QElapsedTimer>

namespace korvane::test {

namespace {

/// The router's end of the second link the lab's client roams to (tools/lab/lab).
const char* const ROAM_GW6 = "fd5a:6b76:4::1";

} // namespace

PathChangeOutcome followPathChange(LabRig& rig, const std::function<bool()>& change, qint64 limitMs)
{
    PathChangeOutcome outcome;
    LabWire wire(rig.env);
    if (!wire.reset()) {
        outcome.error = wire.error();
        return outcome;
    }
    bool started = false;
    bool connectedAfter = false;
    QElapsedTimer sinceChange;
    // Destroying this object at return disconnects both lambdas, which capture locals by
    // reference; without it a later signal would write into a finished stack frame.
    QObject context;
    QObject::connect(rig.chain.get(), &ConnectionChain::reestablishStarted, &context,
                     [&] { started = true; });
    QObject::connect(rig.chain.get(), &ConnectionChain::modeChanged, &context, [&] {
        outcome.modes << rig.chain->mode();
        // Connected counts only after reestablishStarted, so the Connected mode held before the
        // change is recorded in modes but does not end the wait.
        if (started && rig.chain->mode() == ConnectionChain::Connected && !connectedAfter) {
            connectedAfter = true;
            // sinceChange is not started yet when this fires during change(), giving 0.
            outcome.msToConnected = sinceChange.isValid() ? sinceChange.elapsed() : 0;
        }
    });
    if (!change()) {
        outcome.error = QStringLiteral("the change could not be made");
        return outcome;
    }
    sinceChange.start();
    if (connectedAfter) // it all happened inside the change
        outcome.msToConnected = 0;
    // limitMs is counted from the end of the change, not from the counter reset; the time is
    // checked after each EventWait().run(20).
    while (!connectedAfter && sinceChange.elapsed() < limitMs)
        EventWait().run(20);
    outcome.reestablished = connectedAfter;
    // Flows are read even after a timeout; a read failure sets error but keeps reestablished and
    // msToConnected as measured.
    if (!wire.read(outcome.flows))
        outcome.error = wire.error();
    return outcome;
}

QList<WireRule> inPlaceAllowed(const LabEnv& env, const QString& protocol)
{
    QList<WireRule> rules = leak_policy::connected(env, protocol);
    // Lets neighbour discovery toward the new uplink's router through; housekeeping allows ICMPv6
    // only to KORVANE_LAB_CLIENT_GW6.
    rules.append({QStringLiteral("ipv6-icmp"), QString::fromLatin1(ROAM_GW6), {}});
    return rules;
}

} // namespace korvane::test
