/*
 * Writes a warning for each refused call, throttled per caller and reason. note keys on the caller
 * and the reason's number and logs at most once per repeatMs for a key. It counts the refusals it
 * swallows and reports that count with the next line it logs. forgetOld keeps the table near
 * MAX_REMEMBERED keys.
 */
#include "refusal_log.h"

#include "helper_log.h"

namespace korvane::helper {

namespace {

const char* reasonText(RefusalLog::Reason reason)
{
    switch (reason) {
    case RefusalLog::Reason::NotAuthorized:
        return "not authorized";
    case RefusalLog::Reason::NoAnswer:
        return "no authorization in time";
    case RefusalLog::Reason::TooLarge:
        return "call too large";
    case RefusalLog::Reason::TooMany:
        return "too many calls waiting";
    case RefusalLog::Reason::Busy:
        return "busy";
    case RefusalLog::Reason::Argument:
        return "argument refused";
    }
    // Reached only for a value outside the enum's named cases.
    return "refused";
}

/// A detail as a log line may hold it: one line of printable text, bounded.
QString printable(const QString& detail)
{
    constexpr int MAX_DETAIL = 200;
    QString shown = detail.left(MAX_DETAIL);
    for (QChar& c : shown) {
        // Line breaks and other control characters become '?', so a detail cannot split its log
        // line.
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return shown;
}

/// Callers remembered before the old ones are forgotten.
constexpr int MAX_REMEMBERED = 4096;

} // namespace

RefusalLog::RefusalLog(Clock clock) : m_clock(std::move(clock)) {}

bool RefusalLog::note(const QString& caller, Reason reason, const QString& detail)
{
    // Caller "1000" refused for TooLarge gives the key "1000/2".
    const QString key = caller + QLatin1Char('/') + QString::number(int(reason));
    const qint64 now = m_clock();
    // Only a new key can grow the table, so only then are stale entries dropped.
    if (m_seen.size() >= MAX_REMEMBERED && !m_seen.contains(key))
        forgetOld(now);
    const auto seen = m_seen.find(key);
    // Logged at 0 ms, a refusal at 600000 ms is counted here; one at 3700000 ms is logged with
    // that count.
    if (seen != m_seen.end() && now - seen->loggedAt < repeatMs) {
        ++seen->since;
        return false;
    }
    const qint64 since = seen == m_seen.end() ? 0 : seen->since;
    if (since > 0)
        qCWarning(lcHelper,
                  "Refused a call of %s (%s): %s; %lld more refused for it since the last "
                  "report",
                  qPrintable(caller), reasonText(reason), qPrintable(printable(detail)), since);
    else
        qCWarning(lcHelper, "Refused a call of %s (%s): %s", qPrintable(caller), reasonText(reason),
                  qPrintable(printable(detail)));
    // Restarts the hour and the count from this line.
    m_seen.insert(key, {now, 0});
    return true;
}

void RefusalLog::forgetOld(qint64 now)
{
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (now - it->loggedAt >= repeatMs)
            it = m_seen.erase(it);
        else
            ++it;
    }
    // Callers enough to fill it within the hour: the reports start afresh.
    if (m_seen.size() >= MAX_REMEMBERED)
        m_seen.clear();
}

} // namespace korvane::helper
