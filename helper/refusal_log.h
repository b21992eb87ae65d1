#pragma once

#include <QHash>
#include <QString>

#include <functional>

namespace korvane::helper {

/// Logs the calls the helper refuses, once per caller and reason: a caller that retries, or
/// floods the helper, leaves one line, and after `repeatMs` one more that counts the refusals
/// in between. A caller is its user id, or its bus name while the id is not known.
class RefusalLog
{
public:
    /// Why a call was refused.
    enum class Reason
    {
        NotAuthorized, ///< polkit said no
        NoAnswer,      ///< polkit did not answer in time, or could not be asked
        TooLarge,      ///< the call was larger than any the helper takes
        TooMany,       ///< the caller has too many calls waiting for their authorization
        Busy,          ///< another client controls the tunnel, or an update is being installed
        Argument,      ///< an argument failed the helper's own checks
    };
    /// A monotonic clock in milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr qint64 repeatMs = 3600 * 1000;

    explicit RefusalLog(Clock clock);

    /// Notes a refusal of `caller` for `reason`, described by `detail` (never an argument of
    /// the call); returns whether it was logged.
    bool note(const QString& caller, Reason reason, const QString& detail);

private:
    struct Seen
    {
        qint64 loggedAt = 0;
        qint64 since = 0; ///< refusals not logged since then
    };

    void forgetOld(qint64 now);

    Clock m_clock;
    QHash<QString, Seen> m_seen;
};

} // namespace korvane::helper
