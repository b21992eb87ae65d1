/*
 * Keeps the session's routes, entries and devices in memory and mirrors them to a JSON file. The
 * constructor loads the file once. Every mutator changes a list and then calls save, which
 * rewrites the whole file, or deletes it when all three lists are empty. A record left by a killed
 * helper therefore lists what is still to be undone.
 */
#include "session_record.h"

#include "helper_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <utility>

namespace korvane::helper {

namespace {

/// Far more than a session ever holds; a larger file is not ours.
constexpr qint64 maxRecordBytes = 256 * 1024;

// A null gateway is stored as empty text; the interface index is widened to qint64 so any quint32
// value is written exactly.
QJsonObject toJson(const os::RouteRow& row)
{
    return {{QStringLiteral("destination"), row.destination.toString()},
            {QStringLiteral("prefix"), row.prefixLength},
            {QStringLiteral("gateway"), row.gateway.isNull() ? QString() : row.gateway.toString()},
            {QStringLiteral("interface"), qint64(row.interfaceIndex)}};
}

os::RouteRow routeFromJson(const QJsonObject& o)
{
    os::RouteRow row;
    // Text that is no address gives a null address, and load then drops the row.
    row.destination = QHostAddress(o.value(QStringLiteral("destination")).toString());
    row.prefixLength = o.value(QStringLiteral("prefix")).toInt();
    const QString gateway = o.value(QStringLiteral("gateway")).toString();
    row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
    // Read through a variant as a 64-bit integer so an index above the int range survives.
    row.interfaceIndex = quint32(o.value(QStringLiteral("interface")).toVariant().toLongLong());
    return row;
}

} // namespace

SessionRecord::SessionRecord(QString path) : m_path(std::move(path))
{
    load();
}

void SessionRecord::load()
{
    QFile in(m_path);
    if (!in.open(QIODevice::ReadOnly))
        return;
    // At most maxRecordBytes are read; a cut or broken document parses to an empty object, so
    // nothing loads.
    const QJsonObject record = QJsonDocument::fromJson(in.read(maxRecordBytes)).object();
    for (const QJsonValue& v : record.value(QStringLiteral("routes")).toArray()) {
        const os::RouteRow row = routeFromJson(v.toObject());
        if (!row.destination.isNull())
            m_routes.append(row);
    }
    // Both name lists are read the same way; values that are not text, or empty text, are skipped.
    for (const auto& [key, names] :
         {std::pair<QString, QStringList*>{QStringLiteral("entries"), &m_entries},
          {QStringLiteral("devices"), &m_devices}}) {
        for (const QJsonValue& v : record.value(key).toArray()) {
            if (!v.toString().isEmpty())
                names->append(v.toString());
        }
    }
}

void SessionRecord::save() const
{
    // No file is kept for an empty session, so a helper start finds nothing to undo.
    if (m_routes.isEmpty() && m_entries.isEmpty() && m_devices.isEmpty()) {
        QFile::remove(m_path);
        return;
    }
    QJsonArray routes;
    for (const os::RouteRow& row : m_routes)
        routes.append(toJson(row));
    const QJsonObject record{{QStringLiteral("routes"), routes},
                             {QStringLiteral("entries"), QJsonArray::fromStringList(m_entries)},
                             {QStringLiteral("devices"), QJsonArray::fromStringList(m_devices)}};
    // Creates the state folder on first save.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // QSaveFile writes aside and replaces the file only on commit, so a helper killed mid-write
    // leaves the old record whole.
    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly)) {
        qCWarning(lcHelper, "The helper's session record %s cannot be written", qPrintable(m_path));
        return;
    }
    out.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    if (!out.commit())
        qCWarning(lcHelper, "The helper's session record %s cannot be written", qPrintable(m_path));
}

void SessionRecord::addRoute(const os::RouteRow& row)
{
    // A duplicate is not added twice, but the file is still rewritten.
    if (!m_routes.contains(row))
        m_routes.append(row);
    save();
}

void SessionRecord::removeRoute(const os::RouteRow& row)
{
    // Removes every equal row; an absent row leaves the list unchanged.
    m_routes.removeAll(row);
    save();
}

void SessionRecord::add(QStringList& names, const QString& name)
{
    if (!names.contains(name))
        names.append(name);
    save();
}

void SessionRecord::remove(QStringList& names, const QString& name)
{
    names.removeAll(name);
    save();
}

void SessionRecord::addEntry(const QString& name)
{
    add(m_entries, name);
}

void SessionRecord::removeEntry(const QString& name)
{
    remove(m_entries, name);
}

void SessionRecord::addDevice(const QString& name)
{
    add(m_devices, name);
}

void SessionRecord::removeDevice(const QString& name)
{
    remove(m_devices, name);
}

void SessionRecord::clear()
{
    m_routes.clear();
    m_entries.clear();
    m_devices.clear();
    // With all three lists empty, save removes the file.
    save();
}

} // namespace korvane::helper
