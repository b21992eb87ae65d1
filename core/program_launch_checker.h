#pragma once

#include <QMap>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>
#include <functional>
#include <memory>

/// Tells whether a program of a given name already runs on this machine: the running program holds
/// a one-byte shared-memory marker, which is tested and created under a system semaphore.
class ProgramLaunchChecker
{
public:
    /// Shows a warning box with a title and a text and returns once it is closed.
    using ShowWarning = std::function<void(const QString& title, const QString& text)>;
    /// Asks a yes-or-no question with the given text; true for yes.
    using AskQuestion = std::function<bool(const QString& text)>;

    /// The pair of system objects of one guided name. Destroying it detaches from the marker (a
    /// marker nobody else holds disappears) and then drops the semaphore.
    struct ProcessData
    {
        explicit ProcessData(const QString& guidedName);

        /// Gives the marker a fresh object with the same key: Qt's object cannot attach again
        /// after a creation that failed.
        void renewMarker();

        QSystemSemaphore semaphore;
        /// The file the marker's system key is derived from: in a fixed folder of this user, not
        /// in the temporary folder the environment names, so every start of the user finds it.
        const QString markerKeyFile;
        std::unique_ptr<QSharedMemory> sharedMemory;
    };

    /// Whether another process holds the marker of `name`; nothing outlives the call.
    static bool check(const QString& name);
    /// Whether the marker of `name` existed before this call. Either way this process keeps its
    /// objects until it exits: it holds the marker it created, or stays attached to the other's.
    static bool attach(const QString& name);
    /// Whether another instance runs; `showWarning` has then shown the "already running" box for
    /// `title`. Otherwise this process now holds the marker.
    static bool checkDlg(const QString& name, const QString& title, const ShowWarning& showWarning);
    /// Asks whether to go on while another instance of `name` runs; false as soon as the answer is
    /// not yes, true once none runs.
    static bool checkProgrammTurnedDown(const QString& name, const QString& title,
                                        const AskQuestion& askQuestion);
    /// The name followed by the program family's fixed suffix.
    static QString generateGuidedName(const QString& name);

private:
    static bool check(const std::shared_ptr<ProcessData>& processData, const QString& guidedName);
    static bool attachLiveMarker(QSharedMemory& marker, const QString& guidedName);
    static QString sharedMemoryName(const QString& name);
    static QString markerKeyFileOf(const QString& guidedName);

    static QMap<QString, std::shared_ptr<ProcessData>> processesDataMap_;
};
