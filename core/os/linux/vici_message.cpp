/*
 * Converts a ViciSection tree to and from the VICI byte encoding, and gives the tree its building
 * and lookup methods. Encoding walks each section's entries in order. Each element starts with a
 * one-byte tag, names carry a one-byte length, values carry a two-byte big-endian length, and
 * sub-sections recurse between a start tag and an end tag. Decoder reads the same tags one at a
 * time, keeping pointers to the open sections on a stack and gathering list items until the list
 * closes. Lookups scan the entries in order and return the first one whose kind and name match.
 */
#include "vici_message.h"

#include <QVector>

namespace korvane::os {

namespace {

// The tag byte written before each element; the decoder rejects any other value as an unknown
// element type.
enum ElementType : char
{
    SectionStart = 1,
    SectionEnd = 2,
    KeyValue = 3,
    ListStart = 4,
    ListItem = 5,
    ListEnd = 6,
};

constexpr int maxName = 0xff;
constexpr int maxValue = 0xffff;

// Returns the earliest entry of the given kind and name, so with duplicates the first one wins. A
// value and a sub-section may share a name without clashing.
const ViciSection::Entry* findEntry(const std::vector<ViciSection::Entry>& entries,
                                    const QByteArray& name, ViciSection::Entry::Kind kind)
{
    for (const auto& e : entries) {
        if (e.kind == kind && e.name == name)
            return &e;
    }
    return nullptr;
}

bool appendName(QByteArray& out, const QByteArray& name, QString& error)
{
    if (name.size() > maxName) {
        error = QStringLiteral("name longer than 255 bytes");
        return false;
    }
    out.append(char(name.size()));
    out.append(name);
    return true;
}

bool appendValue(QByteArray& out, const QByteArray& value, QString& error)
{
    if (value.size() > maxValue) {
        error = QStringLiteral("value longer than 65535 bytes");
        return false;
    }
    // The length is big-endian: a 300-byte value gets the prefix 0x01 0x2c, which readValue turns
    // back into (1 << 8) | 44.
    out.append(char((value.size() >> 8) & 0xff));
    out.append(char(value.size() & 0xff));
    out.append(value);
    return true;
}

bool encodeSection(const ViciSection& section, QByteArray& out, QString& error)
{
    for (const auto& e : section.entries()) {
        switch (e.kind) {
        case ViciSection::Entry::Kind::Value:
            out.append(KeyValue);
            if (!appendName(out, e.name, error) || !appendValue(out, e.value, error))
                return false;
            break;
        case ViciSection::Entry::Kind::List:
            out.append(ListStart);
            if (!appendName(out, e.name, error))
                return false;
            for (const auto& item : e.items) {
                out.append(ListItem);
                if (!appendValue(out, item, error))
                    return false;
            }
            out.append(ListEnd);
            break;
        case ViciSection::Entry::Kind::Section:
            out.append(SectionStart);
            if (!appendName(out, e.name, error) || !encodeSection(e.section, out, error))
                return false;
            out.append(SectionEnd);
            break;
        }
    }
    return true;
}

/// Reads the elements of one message, keeping the open sections on an explicit stack.
class Decoder
{
public:
    explicit Decoder(const QByteArray& bytes) : m_bytes(bytes) {}

    bool run(ViciSection& root, QString& error)
    {
        // The innermost open section is last, and the root stays at the bottom. Only the innermost
        // section gets new entries, so pointers to its ancestors, which live in their parents'
        // entry vectors, are not moved by those additions.
        QVector<ViciSection*> open{&root};
        // A list is gathered here and added to its section when it closes.
        bool inList = false;
        QByteArray listName;
        QList<QByteArray> items;
        while (m_pos < m_bytes.size()) {
            const char type = m_bytes.at(m_pos++);
            QByteArray name;
            QByteArray value;
            // Lists hold only items, so a section, value or list inside one is rejected before its
            // tag is handled.
            if (inList && type != ListItem && type != ListEnd)
                return fail(error, "only list items may stand inside a list");
            switch (type) {
            case SectionStart:
                if (!readName(name, error))
                    return false;
                // This is checked before pushing. The stack holds the root plus the open sections,
                // so with maxDepth 32 at most 32 sections nest under the root and the 33rd start
                // fails.
                if (open.size() > vici::maxDepth)
                    return fail(error, "sections nested too deeply");
                open.append(&open.last()->addSection(name));
                break;
            case SectionEnd:
                // The root has no end tag; popping it would empty the stack that open.last()
                // relies on.
                if (open.size() == 1)
                    return fail(error, "section end without a section");
                open.removeLast();
                break;
            case KeyValue:
                if (!readName(name, error) || !readValue(value, error))
                    return false;
                open.last()->add(name, value);
                break;
            case ListStart:
                if (!readName(name, error))
                    return false;
                inList = true;
                listName = name;
                items.clear();
                break;
            case ListItem:
                if (!inList)
                    return fail(error, "list item outside a list");
                if (!readValue(value, error))
                    return false;
                items.append(value);
                break;
            case ListEnd:
                if (!inList)
                    return fail(error, "list end without a list");
                // The list goes into the section that was innermost when it started, since no
                // section can open or close while inList is set.
                open.last()->addList(listName, items);
                inList = false;
                break;
            default:
                return fail(error, "unknown element type");
            }
        }
        // Bytes running out mid-element are caught in readName or readValue; these checks catch a
        // message that ends between elements with something still open.
        if (inList)
            return fail(error, "list not closed");
        if (open.size() != 1)
            return fail(error, "section not closed");
        return true;
    }

private:
    static bool fail(QString& error, const char* why)
    {
        error = QString::fromLatin1(why);
        return false;
    }

    bool readName(QByteArray& name, QString& error)
    {
        if (m_pos >= m_bytes.size())
            return fail(error, "truncated name");
        // The length byte is read unsigned, so it runs from 0 to 255. Comparing it with the
        // remaining count, rather than adding it to m_pos, keeps the check from overflowing.
        const int length = quint8(m_bytes.at(m_pos++));
        if (m_bytes.size() - m_pos < length)
            return fail(error, "truncated name");
        name = m_bytes.mid(m_pos, length);
        m_pos += length;
        return true;
    }

    bool readValue(QByteArray& value, QString& error)
    {
        if (m_bytes.size() - m_pos < 2)
            return fail(error, "truncated value");
        const int length = (quint8(m_bytes.at(m_pos)) << 8) | quint8(m_bytes.at(m_pos + 1));
        m_pos += 2;
        if (m_bytes.size() - m_pos < length)
            return fail(error, "truncated value");
        value = m_bytes.mid(m_pos, length);
        m_pos += length;
        return true;
    }

    // Refers to the caller's array, so a Decoder must not outlive the bytes it was built from.
    const QByteArray& m_bytes;
    int m_pos = 0;
};

} // namespace

// The returned reference points into m_entries and stays valid only until the next entry is added
// to this section, because push_back may reallocate.
ViciSection::Entry& ViciSection::append(Entry::Kind kind, const QByteArray& name)
{
    Entry e;
    e.kind = kind;
    e.name = name;
    m_entries.push_back(std::move(e));
    return m_entries.back();
}

ViciSection& ViciSection::add(const QByteArray& name, const QByteArray& value)
{
    append(Entry::Kind::Value, name).value = value;
    return *this;
}

ViciSection& ViciSection::addList(const QByteArray& name, const QList<QByteArray>& items)
{
    append(Entry::Kind::List, name).items = items;
    return *this;
}

ViciSection& ViciSection::addSection(const QByteArray& name)
{
    // The new empty sub-section is returned for filling; fill it before adding more to this
    // section, for the same reallocation reason.
    return append(Entry::Kind::Section, name).section;
}

QByteArray ViciSection::value(const QByteArray& name) const
{
    const Entry* e = findEntry(m_entries, name, Entry::Kind::Value);
    return e ? e->value : QByteArray();
}

QList<QByteArray> ViciSection::list(const QByteArray& name) const
{
    const Entry* e = findEntry(m_entries, name, Entry::Kind::List);
    return e ? e->items : QList<QByteArray>();
}

const ViciSection* ViciSection::section(const QByteArray& name) const
{
    const Entry* e = findEntry(m_entries, name, Entry::Kind::Section);
    return e ? &e->section : nullptr;
}

bool ViciSection::operator==(const ViciSection& other) const
{
    return m_entries == other.m_entries;
}

namespace vici {

bool encodeMessage(const ViciSection& message, QByteArray& out, QString& error)
{
    // out is cleared first. On failure it keeps the bytes written before the offending name or
    // value.
    out.clear();
    return encodeSection(message, out, error);
}

bool decodeMessage(const QByteArray& bytes, ViciSection& message, QString& error)
{
    // message is reset first. On failure it keeps whatever was decoded before the error.
    message = ViciSection();
    return Decoder(bytes).run(message, error);
}

} // namespace vici
} // namespace korvane::os
