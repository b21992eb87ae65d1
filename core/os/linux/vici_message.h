#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

namespace korvane::os {

/// One section of a VICI message: named values, lists and sub-sections in the order given.
/// The root section is the message itself.
class ViciSection
{
public:
    enum class EntryKind
    {
        Value,
        List,
        Section
    };
    struct Entry;

    /// Adds `name = value`; returns this section for chaining.
    ViciSection& add(const QByteArray& name, const QByteArray& value);
    /// Adds the list `name = [items]`.
    ViciSection& addList(const QByteArray& name, const QList<QByteArray>& items);
    /// Adds the sub-section `name` and returns it to be filled.
    ViciSection& addSection(const QByteArray& name);

    /// The value of `name`, or an empty array when this section has none.
    QByteArray value(const QByteArray& name) const;
    /// The items of the list `name` (empty when there is none).
    QList<QByteArray> list(const QByteArray& name) const;
    /// The sub-section `name`, or null.
    const ViciSection* section(const QByteArray& name) const;
    const std::vector<Entry>& entries() const { return m_entries; }

    bool operator==(const ViciSection& other) const;
    bool operator!=(const ViciSection& other) const { return !(*this == other); }

private:
    Entry& append(EntryKind kind, const QByteArray& name);

    std::vector<Entry> m_entries;
};

struct ViciSection::Entry
{
    using Kind = EntryKind;
    Kind kind = Kind::Value;
    QByteArray name;
    QByteArray value;
    QList<QByteArray> items;
    ViciSection section;

    bool operator==(const Entry& other) const
    {
        return kind == other.kind && name == other.name && value == other.value &&
               items == other.items && section == other.section;
    }
};

/// The message encoding of the VICI protocol: type-tagged elements, names with an 8-bit
/// length, values with a 16-bit big-endian length.
namespace vici {

/// Deepest section nesting accepted when decoding; charon's own messages stay far below it.
constexpr int maxDepth = 32;

/// Encodes `message` into `out`; false (with the reason in `error`) when a name is longer than
/// 255 bytes or a value longer than 65535.
bool encodeMessage(const ViciSection& message, QByteArray& out, QString& error);
/// Decodes `bytes` into `message`; false (with the reason in `error`) for anything malformed.
bool decodeMessage(const QByteArray& bytes, ViciSection& message, QString& error);

} // namespace vici
} // namespace korvane::os
