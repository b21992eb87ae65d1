#pragma once

#include "os/routes.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace korvane::helper {

/// What the helper changed for its client that outlives the helper itself: the routes it added,
/// the dial-up entries it loaded into charon and the tunnel devices it made. Kept in a file under
/// the helper's state folder, rewritten on every change, so that the next helper start undoes what
/// a killed one left behind.
class SessionRecord
{
public:
    /// The record at `path`, read when it exists (a damaged one reads as empty).
    explicit SessionRecord(QString path);

    const QVector<os::RouteRow>& routes() const { return m_routes; }
    const QStringList& entries() const { return m_entries; }
    const QStringList& devices() const { return m_devices; }

    void addRoute(const os::RouteRow& row);
    void removeRoute(const os::RouteRow& row);
    void addEntry(const QString& name);
    void removeEntry(const QString& name);
    void addDevice(const QString& name);
    void removeDevice(const QString& name);
    /// Forgets everything and removes the file.
    void clear();

private:
    void load();
    void save() const;
    void add(QStringList& names, const QString& name);
    void remove(QStringList& names, const QString& name);

    QString m_path;
    QVector<os::RouteRow> m_routes;
    QStringList m_entries;
    QStringList m_devices;
};

} // namespace korvane::helper
