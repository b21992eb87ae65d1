#pragma once

#include "update_package.h"

#include <QByteArray>
#include <QString>

namespace korvane::helper {

/// What receiving an update package from a caller came to.
struct ReceivedUpdate
{
    bool ok = false;
    /// Why it was refused; empty when it was taken.
    QString reason;
    /// The package's version, once it passed.
    QString version;
};

/// The helper's own copy of an update package: the caller hands the file over open (`callerFd`,
/// a regular file read from its start, never by a name the caller gives). It is copied, bounded
/// by the rules' size, into `folder` (the helper's, mode 0600) as UpdateReceiver::PACKAGE_FILE,
/// and the copy, not the caller's file, is checked with `rules` (the helper's own key and the
/// installed version). A copy that fails is deleted.
class UpdateReceiver
{
public:
    static const char* const PACKAGE_FILE;

    static ReceivedUpdate receive(int callerFd, const QByteArray& signature,
                                  const UpdateRules& rules, const QString& folder);
    /// The path of the copy in `folder`.
    static QString packagePath(const QString& folder);
};

} // namespace korvane::helper
