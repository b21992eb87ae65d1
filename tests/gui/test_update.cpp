#include "installer_download.h"
#include "new_version_dialog.h"
#include "os/update_installer.h"
#include "program_launch_checker.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/modal_box_answerer.h"
#include "support/instance_holder_process.h"
#include "support/log_sink.h"
#include "support/stand_in_service.h"
#include "support/update_publisher.h"
#include "update_hand_over.h"
#include "view_manager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest>
#include <functional>
#include <memory>

using namespace korvane::test;
using korvane::test::UpdatePublisher;

namespace {

// Bounds each wait in the relay case, both the QTRY polls and the log wait.
constexpr int timeoutMs = 15000;
/// Lower than the stand-in's version number, so that every fetched record is an offer.
constexpr int programVersion = 12300;
// Used only as the download target's file name in boundsTheDownload.
const char* const packageName = "korvane-update.deb";
const char* const signatureName = "korvane-update.deb.sig";
/// The offered package's address on the service, and its version.
const char* const offeredVersion = "99.0.0-1";
// Any relay record with this prefix means the relay has begun its work; cases that expect no relay
// activity check that no record contains it.
const char* const relayRecord = "Install relay:";
// Followed by the canonical path of the program file, this is the record the relay logs when it
// starts the program again.
const char* const relayStartRecord = "Install relay: starting";
/// The stand-in for the main program beside the launcher leaves this mark when started.
const char* const programMark = "program-started";

/// Runs `action` once `condition` holds, looking every few milliseconds while `context` (the
/// dialog) lives.
void when(QObject* context, std::function<bool()> condition, std::function<void()> action)
{
    // The timer is parented to the context, so it dies with the dialog if the condition never
    // comes true.
    auto* timer = new QTimer(context);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, condition, action] {
        if (!condition())
            return;
        // Stopped before the action runs, so the action happens once even if it opens a nested
        // event loop, for example when a click starts a download inside which the timer could fire
        // again.
        timer->stop();
        // deleteLater rather than delete, because this runs inside the timer's own timeout signal.
        timer->deleteLater();
        action();
    });
    timer->start();
}

QString programDirectory()
{
    return QCoreApplication::applicationDirPath();
}

QString programFile(const char* name)
{
    return QDir(programDirectory()).absoluteFilePath(QString::fromLatin1(name));
}

/// The package, its signature and whatever was written beside them while they downloaded.
QStringList packageFiles()
{
    // The trailing star also matches the `.sig` file and any partial file whose name starts with
    // the package name, and hidden files are included. An empty list therefore means nothing was
    // left behind.
    return QDir(programDirectory())
        .entryList({QStringLiteral("korvane-update.deb*")}, QDir::Files | QDir::Hidden);
}

QString machineArchitecture()
{
    // Asks dpkg for this machine's architecture. If dpkg cannot be started, the output is empty
    // and so is the architecture part of the path.
    QProcess dpkg;
    dpkg.start(QStringLiteral("/usr/bin/dpkg"), {QStringLiteral("--print-architecture")});
    dpkg.waitForFinished();
    return QString::fromUtf8(dpkg.readAllStandardOutput()).trimmed();
}

/// The offered package's path on the service.
QString packageUrlPath()
{
    // For example, on an amd64 machine this gives "/downloads/korvane_99.0.0-1_amd64.deb". The
    // same path serves for the URL offered to the dialog and for the file under the service's
    // state folder.
    return QStringLiteral("/downloads/korvane_%1_%2.deb")
        .arg(offeredVersion, machineArchitecture());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file yields an empty array, and callers treat that as no data.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Processes running the launcher copy beside this program.
QList<qint64> relayProcesses()
{
    // Compares canonical paths, so a symlinked or differently spelt path to the same file still
    // matches. Names under /proc that are not numbers are skipped through isPid.
    const QString relay = QDir(programDirectory()).absoluteFilePath(QStringLiteral("InstallRelay"));
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() ==
                         QFileInfo(relay).canonicalFilePath())
            found << pid;
    }
    return found;
}

/// How often the process has given up the processor of its own accord (it sleeps between two looks
/// at the program's marker); -1 when it cannot be read. A count, not a glance at what the process
/// does at one moment: on a loaded machine a glance may always land while it runs.
qint64 voluntarySwitches(qint64 pid)
{
    // Parses the status line, so "voluntary_ctxt_switches:\t42" gives 42.
    for (const QByteArray& line :
         readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    // -1 when the process is gone (its status file reads empty) or when the line is absent.
    return -1;
}

/// What the kernel says of the processes, for a failure message: their state, the system call
/// they are in and where they wait.
QString processFacts(const QList<qint64>& pids)
{
    QStringList facts;
    for (const qint64 pid : pids) {
        // Each process becomes "pid | stat | syscall | wchan", and the processes are joined with
        // "; ". A file that cannot be read leaves its field empty.
        QStringList fact{QString::number(pid)};
        for (const char* name : {"stat", "syscall", "wchan"})
            fact << QString::fromLatin1(
                        readFile(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name))))
                        .trimmed();
        facts << fact.join(QStringLiteral(" | "));
    }
    return facts.join(QStringLiteral("; "));
}

bool hasRecord(LogSink& log, const char* text)
{
    // A substring match: any record that contains the text counts.
    for (const QByteArray& record : log.records()) {
        if (record.contains(text))
            return true;
    }
    return false;
}

/// Stands for the helper: answers the install with a chosen outcome and keeps what it was
/// handed.
class FakeInstaller : public korvane::os::UpdateInstaller
{
public:
    // Started by default, so the dialog goes on to hand over to the relay. The refusal cases set
    // another outcome before the dialog runs.
    korvane::os::InstallRequest::Outcome answer = korvane::os::InstallRequest::Outcome::Started;
    QByteArray package;
    QByteArray signature;
    // Counts install calls. init makes a new installer for each case, so the count starts at zero.
    int calls = 0;

    // Reads the package through the descriptor it is given, so the test compares the bytes the
    // dialog actually opened. If the descriptor cannot be opened, package keeps its previous,
    // empty value.
    korvane::os::InstallRequest install(int packageFd, const QByteArray& handedSignature) override
    {
        ++calls;
        QFile file;
        if (file.open(packageFd, QIODevice::ReadOnly))
            package = file.readAll();
        signature = handedSignature;
        // The outcome comes from `answer`, together with the offered version and a fixed reason
        // text.
        return {answer, QString::fromLatin1(offeredVersion), QStringLiteral("as the test says")};
    }
    // A default-constructed state.
    korvane::os::InstallState state() override { return {}; }
};

} // namespace

// initTestCase runs once; init and cleanup wrap each case, so each case gets a fresh service
// state, installer, log sink and box answerer.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void handsOverASignedPackageAndTheProgramComesBack();
    void rejectsABadDownload_data();
    void rejectsABadDownload();
    void offersOnlyANewerVersion_data();
    void offersOnlyANewerVersion();
    void boundsTheDownload_data();
    void boundsTheDownload();
    void installRefusedByTheHelper_data();
    void installRefusedByTheHelper();
    void reportsAFailedInstallOnce();

private:
    QByteArray servedPackage(const UpdatePublisher::Package& package,
                             UpdatePublisher::Signer signer);
    void offerDownloadUrl(const QString& url);
    void clickInstallWhenOffered(NewVersionDialog& dialog);

    std::unique_ptr<PrivateIpcFolder> m_ipcFolder;
    std::unique_ptr<StandInService> m_service;
    // Writes packages and their `.sig` files with either the publisher's signer or an impostor's.
    UpdatePublisher m_publisher;
    QTranslator m_english;
    // Collects the records the relay sends to the socket named in KORVANE_LOG_SOCKET; it is
    // replaced for each case.
    std::unique_ptr<LogSink> m_relayLog;
    // Answers the message boxes that appear while checkUpdate runs, with the answers queued before
    // it starts.
    std::unique_ptr<ModalBoxAnswerer> m_boxes;
    // Shared with the dialog through setUpdateInstaller, so the test can read calls, package and
    // signature after the dialog is done.
    std::shared_ptr<FakeInstaller> m_installer;
};

void TestUpdate::initTestCase()
{
    // The program's fonts, loaded as the program loads them, so the screenshots show its faces.
    korvane::test::loadGuiResourcesAndFonts();
    // Fails early if the program's font was not loaded, since the screenshots and the dialog's
    // size depend on it.
    QCOMPARE(QFontInfo(NewVersionDialog().font()).family(), QStringLiteral("Montserrat"));
    // The expected box texts are English, so the English translation must be installed before any
    // dialog is built.
    QVERIFY(m_english.load(QStringLiteral(":/translations/eng")));
    QCoreApplication::installTranslator(&m_english);
    // The dialog compares an offer's version_int with this property; offersOnlyANewerVersion shows
    // that equal and lower numbers are not offered.
    qApp->setProperty("APPLICATION_VERSION_INT", programVersion);

    // The relay waits for the marker of the program's fixed name: keep this run's marker its own.
    m_ipcFolder = std::make_unique<PrivateIpcFolder>();
    QVERIFY(m_ipcFolder->isValid());
    QVERIFY2(m_publisher.create(), qPrintable(m_publisher.errorString()));
    m_publisher.exportEnvironment();
    m_service = std::make_unique<StandInService>();
    QVERIFY2(m_service->start(), qPrintable(m_service->errorString()));
    m_service->exportEnvironment();
    // Files under the state folder are served at the same path, so writing to stateDir +
    // "/downloads/..." makes the file available at apiUrl + "/downloads/...".
    QVERIFY(QDir(m_service->stateDir()).mkpath(QStringLiteral("downloads")));

    // This program stands for the main program: the launcher lies beside it, and so does a
    // stand-in for the program it starts again.
    const QString relay = programFile("InstallRelay");
    // QFile::copy does not overwrite an existing file, so a copy left from an earlier run is
    // removed first.
    QFile::remove(relay);
    QVERIFY(QFile::copy(QStringLiteral(INSTALL_RELAY), relay));
    QFile program(programFile("korvane"));
    QVERIFY(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script runs `touch program-started`, which makes the mark in its working directory. The
    // test looks for it in the program folder, the folder the happy-path case checks is current.
    program.write(QByteArray("#!/bin/sh\ntouch ") + programMark + "\n");
    program.close();
    // Owner-only permissions, with execute, so the relay can start it as a program.
    QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestUpdate::init()
{
    // Removes leftovers from an earlier case so that the later packageFiles() checks compare
    // against an empty list. The case fails if a file cannot be removed.
    for (const QString& name : packageFiles())
        QVERIFY(QFile::remove(QDir(programDirectory()).absoluteFilePath(name)));
    QFile::remove(programFile(programMark));
    QFile::remove(programFile("install-failed.txt"));
    // A new installer each time, so its call count and its answer do not carry over between cases.
    m_installer = std::make_shared<FakeInstaller>();
    QVERIFY(m_service->reset());
    // Set after the reset, so each case starts with an offer that points at the package path on
    // the API address. Some cases replace this offer with another one.
    offerDownloadUrl(m_service->apiUrl() + packageUrlPath());
    m_relayLog = std::make_unique<LogSink>();
    QVERIFY(m_relayLog->isValid());
    // The relay is started from the dialog's process and inherits this variable, so its records
    // reach the fresh sink.
    qputenv("KORVANE_LOG_SOCKET", m_relayLog->path().toLocal8Bit());
    // No helper on this test's bus: the launcher does not wait for one.
    qputenv("KORVANE_RELAY_HELPER_GRACE_MS", "0");
    m_boxes = std::make_unique<ModalBoxAnswerer>();
}

void TestUpdate::cleanup()
{
    // The answerer is destroyed before the next case builds its own.
    m_boxes.reset();
    qunsetenv("KORVANE_LOG_SOCKET");
}

// Writes the package and its signature where the offer points, then returns the package bytes. On
// failure it logs the publisher's error and returns empty, which callers reject with QVERIFY.
QByteArray TestUpdate::servedPackage(const UpdatePublisher::Package& package,
                                     UpdatePublisher::Signer signer)
{
    const QString path = m_service->stateDir() + packageUrlPath();
    if (!m_publisher.writePackage(path, package, signer)) {
        qWarning() << m_publisher.errorString();
        return QByteArray();
    }
    return readFile(path);
}

void TestUpdate::offerDownloadUrl(const QString& url)
{
    // The shape of the service's version record: a "data" object with version, version_int, url
    // and changelog.
    const QJsonObject record{
        {QStringLiteral("data"),
         QJsonObject{{QStringLiteral("version"), QString::fromLatin1(offeredVersion)},
                     {QStringLiteral("version_int"), 9090900},
                     {QStringLiteral("url"), url},
                     {QStringLiteral("changelog"), QStringLiteral("Fixes.")}}}};
    // /versions/windows/ru is the first path the dialog requests in every case that goes through
    // the service.
    QVERIFY(m_service->overrideReply(
        QStringLiteral("/versions/windows/ru"),
        {{QStringLiteral("body"),
          QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))}}));
}

// Must be called before checkUpdate: the scheduled click fires from inside checkUpdate's run. The
// installer is set here, so every case that clicks install uses the fake installer.
void TestUpdate::clickInstallWhenOffered(NewVersionDialog& dialog)
{
    // The dialog is driven by the test itself, the boxes after it by the answerer; its fonts are
    // the ones the program gives it, so its pictures show what a user sees.
    ViewManager::usePageFonts({&dialog});
    dialog.setUpdateInstaller(m_installer);
    auto* install = dialog.findChild<QPushButton*>(QStringLiteral("pushButtonSetup"));
    QVERIFY(install);
    when(
        &dialog, [install] { return install->isVisible(); },
        [&dialog, install] {
            saveScreenshot(&dialog, QStringLiteral("new_version_dialog_offer"));
            QTest::mouseClick(install, Qt::LeftButton);
        });
}

void TestUpdate::handsOverASignedPackageAndTheProgramComesBack()
{
    const QByteArray package = servedPackage({}, UpdatePublisher::Signer::Publisher);
    QVERIFY(!package.isEmpty());
    const QByteArray signature = readFile(m_service->stateDir() + packageUrlPath() + ".sig");
    InstanceHolderProcess program(QStringLiteral("korvane"));
    QCOMPARE(program.startAndTake(), QStringLiteral("holder"));
    QVERIFY2(ProgramLaunchChecker::check(QStringLiteral("korvane")),
             "the stand-in program does not hold its lock");

    NewVersionDialog dialog;
    clickInstallWhenOffered(dialog);
    // checkUpdate returns true only on this path, where the installer answered Started and the
    // relay was launched.
    QVERIFY(dialog.checkUpdate());
    QCOMPARE(m_boxes->boxes().size(), 0);
    // The package went to the installer open, with its signature; the download is gone.
    QCOMPARE(m_installer->calls, 1);
    QCOMPARE(m_installer->package, package);
    QCOMPARE(m_installer->signature, signature);
    // The downloaded package and its signature are removed after the hand-over; only the
    // installer's copy of the bytes remains.
    QCOMPARE(packageFiles(), QStringList());
    QCOMPARE(QDir::currentPath(), QFileInfo(programDirectory()).absoluteFilePath());
    // The order matters: first the version record, then the package, then its signature.
    QCOMPARE(m_service->requestedPaths(),
             (QStringList{"/versions/windows/ru", packageUrlPath(), packageUrlPath() + ".sig"}));

    // The launcher waits while the program runs, then starts the program's own file again.
    QTRY_COMPARE_WITH_TIMEOUT(relayProcesses().size(), 1, timeoutMs);
    // value(0) gives 0 if the process vanished between the two scans, and the next check then
    // fails with -1.
    const qint64 relay = relayProcesses().value(0);
    const qint64 switchesAtStart = voluntarySwitches(relay);
    QVERIFY(switchesAtStart >= 0);
    // Many pauses (a look every tenth of a second): it waits, and without occupying a core.
    QTRY_VERIFY2_WITH_TIMEOUT(
        voluntarySwitches(relay) >= switchesAtStart + 10,
        qPrintable(QStringLiteral("the launcher is not waiting (%1); its log: ")
                       .arg(processFacts({relay})) +
                   QString::fromUtf8(m_relayLog->records().join('\n'))),
        timeoutMs);
    // Still the same single process: it has neither exited nor started another copy.
    QCOMPARE(relayProcesses(), QList<qint64>{relay});
    // While the lock is held, the relay has logged nothing of installing and the program has not
    // been restarted.
    QVERIFY(!hasRecord(*m_relayLog, relayRecord));
    QVERIFY(!QFile::exists(programFile(programMark)));
    // Quitting the holder releases the lock, which is what lets the relay go on.
    QVERIFY(program.quit());
    const QString folder = QFileInfo(programDirectory()).canonicalFilePath();
    // The expected record is the start prefix followed by the canonical program folder and
    // "/korvane". On failure, all records become the message.
    QVERIFY2(m_relayLog->waitFor(QStringLiteral("%1 %2/korvane").arg(relayStartRecord, folder),
                                 timeoutMs),
             m_relayLog->records().join('\n').constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(programFile(programMark)), timeoutMs);
    // The relay ends once it has started the program.
    QTRY_VERIFY_WITH_TIMEOUT(relayProcesses().isEmpty(), timeoutMs);
}

void TestUpdate::rejectsABadDownload_data()
{
    // Each row names a fault to stage and the box text expected for it; an empty text means no box
    // at all.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    const QString failed =
        QStringLiteral("The update could not be downloaded. Please try again later.");
    const QString refusedAddress =
        QStringLiteral("The update is not offered at a secure address of the service, so it was "
                       "not downloaded.");
    const QString untrusted = QStringLiteral(
        "The downloaded update is not signed by the publisher. It was deleted and not installed.");
    const QString notApplicable =
        QStringLiteral("The downloaded update is not a newer version of this program for this "
                       "computer. It was deleted and not installed.");
    // The user who cancelled knows it: no box follows.
    const QString cancelled;
    QTest::newRow("not found") << "404" << failed;
    QTest::newRow("signature not found") << "no signature" << failed;
    QTest::newRow("redirect to another host") << "redirect" << failed;
    QTest::newRow("plain http") << "http" << refusedAddress;
    QTest::newRow("not a package's address") << "not a package" << refusedAddress;
    QTest::newRow("signed by another key") << "impostor" << untrusted;
    QTest::newRow("changed after signing") << "changed" << untrusted;
    QTest::newRow("another package") << "another name" << notApplicable;
    QTest::newRow("an older version") << "older" << notApplicable;
    QTest::newRow("cut short") << "truncated" << failed;
    QTest::newRow("Cancel") << "cancel" << cancelled;
    QTest::newRow("Escape") << "escape" << cancelled;
    QTest::newRow("close box") << "close" << cancelled;
    QTest::newRow("launcher missing")
        << "no launcher"
        << "The update could not be started. The program keeps running.";
}

void TestUpdate::rejectsABadDownload()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    // Only the "another name" and "older" faults change the package itself; "impostor" changes
    // only the signer.
    UpdatePublisher::Package offered;
    if (fault == QLatin1String("another name"))
        offered.name = QStringLiteral("korvane-other");
    else if (fault == QLatin1String("older"))
        offered.version = QStringLiteral("0.0.1-1");
    const QByteArray package = servedPackage(offered, fault == QLatin1String("impostor")
                                                          ? UpdatePublisher::Signer::Impostor
                                                          : UpdatePublisher::Signer::Publisher);
    QVERIFY(!package.isEmpty());
    // Each fault staged below changes what the service returns at this path, so the offer itself
    // stays the same.
    const QString path = packageUrlPath();
    const bool interrupted = fault == QLatin1String("cancel") || fault == QLatin1String("escape") ||
                             fault == QLatin1String("close");
    // By default three requests are expected: record, package, signature. A failed package request
    // ends the download before the signature is asked for (2), and a refused address stops after
    // the record (1).
    int requests = 3;
    if (fault == QLatin1String("404")) {
        QVERIFY(m_service->overrideReply(path, {{"status", 404}, {"body", "Not Found"}}));
        requests = 2;
    } else if (fault == QLatin1String("no signature")) {
        QVERIFY(QFile::remove(m_service->stateDir() + path + ".sig"));
    } else if (fault == QLatin1String("changed")) {
        QFile served(m_service->stateDir() + path);
        // Appends one byte after signing, so the served bytes no longer match the signature.
        QVERIFY(served.open(QIODevice::Append) && served.write("\n") == 1);
    } else if (fault == QLatin1String("redirect")) {
        // The same service under another host name, so only the host differs from the offered
        // address.
        const QString elsewhere =
            QString(m_service->apiUrl() + path)
                .replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
        QVERIFY(m_service->overrideReply(
            path, {{"status", 302},
                   {"body", ""},
                   {"headers", QJsonObject{{QStringLiteral("Location"), elsewhere}}}}));
        requests = 2;
    } else if (fault == QLatin1String("http")) {
        offerDownloadUrl(m_service->siteUrl() + path);
        requests = 1;
    } else if (fault == QLatin1String("not a package")) {
        offerDownloadUrl(m_service->apiUrl() + QStringLiteral("/downloads/update.bin"));
        requests = 1;
    } else if (fault == QLatin1String("truncated") || interrupted) {
        // Half the file, then the connection closes (or, for the user to interrupt, stays open).
        QVERIFY(m_service->overrideReply(
            path,
            {{"status", 200},
             {"body_base64", QString::fromLatin1(package.left(package.size() / 2).toBase64())},
             {"content_type", "application/octet-stream"},
             {"content_length", package.size()},
             {"hold", interrupted}}));
        requests = 2;
    }

    const QString relay = programFile("InstallRelay");
    const QString relayAside = relay + QStringLiteral(".aside");
    // Moving the relay aside makes it missing. It is moved back right after checkUpdate and before
    // any assertion, since a failed QVERIFY returns at once and would leave it renamed.
    if (fault == QLatin1String("no launcher"))
        QVERIFY(QFile::rename(relay, relayAside));

    NewVersionDialog dialog;
    // A window of its own with a minimise button, not a dialog-type window.
    QCOMPARE(dialog.windowType(), Qt::Window);
    QVERIFY(dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    clickInstallWhenOffered(dialog);
    // An OK is queued only when a box is expected, so an unexpected box gets no queued answer.
    if (!message.isEmpty())
        m_boxes->answer(QStringLiteral("OK"));
    if (interrupted) {
        auto* progress = dialog.findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("pushButtonCancel"));
        QVERIFY(progress && cancel);
        // Waits until some bytes have arrived (progress above zero), then interrupts in one of
        // three ways: the Cancel button, the Escape key or closing the window.
        when(
            &dialog, [progress] { return progress->value() > 0; },
            [&dialog, cancel, fault] {
                saveScreenshot(&dialog, QStringLiteral("new_version_dialog_download"));
                if (fault == QLatin1String("cancel"))
                    QTest::mouseClick(cancel, Qt::LeftButton);
                else if (fault == QLatin1String("escape"))
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                else
                    dialog.close();
            });
    }
    const bool accepted = dialog.checkUpdate();
    if (fault == QLatin1String("no launcher"))
        QVERIFY(QFile::rename(relayAside, relay));
    QVERIFY(!accepted);

    if (message.isEmpty()) {
        QCOMPARE(m_boxes->boxes().size(), 0);
    } else {
        QVERIFY(m_boxes->waitForBoxes(1));
        QCOMPARE(m_boxes->boxes().size(), 1);
        QCOMPARE(m_boxes->boxes().first().text, message);
        QCOMPARE(m_boxes->boxes().first().answer, QStringLiteral("OK"));
    }
    // Nothing is left behind: neither the package nor its signature nor a partial file.
    QCOMPARE(packageFiles(), QStringList());
    // Only in the launcher-missing case does the download get as far as the installer, once.
    QCOMPARE(m_installer->calls, fault == QLatin1String("no launcher") ? 1 : 0);
    const QStringList requested = m_service->requestedPaths();
    // The version record is always requested first, whatever the fault.
    QCOMPARE(requested.first(), QStringLiteral("/versions/windows/ru"));
    QCOMPARE(requested.size(), requests);
    // The launcher was never started.
    QVERIFY(relayProcesses().isEmpty());
    QVERIFY(!hasRecord(*m_relayLog, relayRecord));
}

void TestUpdate::offersOnlyANewerVersion_data()
{
    // versionInt is compared with programVersion: equal and lower values should show nothing.
    QTest::addColumn<int>("versionInt");
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<bool>("offered");
    QTest::newRow("same version") << programVersion << "Fixes." << false;
    QTest::newRow("older version") << programVersion - 1 << "Fixes." << false;
    QTest::newRow("newer, with a change log") << programVersion + 1 << "Fixes." << true;
    QTest::newRow("newer, without a change log") << programVersion + 1 << "" << true;
}

void TestUpdate::offersOnlyANewerVersion()
{
    QFETCH(int, versionInt);
    QFETCH(QString, changelog);
    QFETCH(bool, offered);
    // The record is handed straight to checkUpdate, so no request reaches the service, as the
    // empty requestedPaths below confirms.
    LastVersionGettingResult record;
    record.code = 0;
    record.versionInt = versionInt;
    record.changelog = changelog;
    record.url = m_service->apiUrl() + packageUrlPath();

    NewVersionDialog dialog;
    bool shown = false;
    QSize shownSize;
    // Runs only if the dialog appears. It checks the change-log box and then clicks "later", so
    // checkUpdate returns false without installing.
    when(
        &dialog, [&dialog] { return dialog.isVisible(); },
        [&] {
            shown = true;
            shownSize = dialog.size();
            const auto* log =
                dialog.findChild<QPlainTextEdit*>(QStringLiteral("changeLogPlainTextEdit"));
            QCOMPARE(log->isVisible(), !changelog.isEmpty());
            QCOMPARE(log->toPlainText(), changelog);
            QVERIFY(log->isReadOnly());
            QTest::mouseClick(
                dialog.findChild<QPushButton*>(QStringLiteral("pushButtonSetupLater")),
                Qt::LeftButton);
        });
    QVERIFY(!dialog.checkUpdate(record));
    QCOMPARE(shown, offered);
    if (offered && changelog.isEmpty()) {
        // Exactly as high as its two texts with their margins.
        QCOMPARE(shownSize.width(), 545);
        // Equal minimum and maximum sizes mean the shown size is fixed.
        QCOMPARE(dialog.minimumSize(), shownSize);
        QCOMPARE(dialog.maximumSize(), shownSize);
    }
    QCOMPARE(m_service->requestedPaths(), QStringList());
    QCOMPARE(m_boxes->boxes().size(), 0);
}

void TestUpdate::boundsTheDownload_data()
{
    QTest::addColumn<QString>("bound");
    QTest::newRow("larger than allowed") << "size";
    QTest::newRow("longer than the transfer limit") << "time";
    QTest::newRow("no data for too long") << "stall";
}

void TestUpdate::boundsTheDownload()
{
    QFETCH(QString, bound);
    const QByteArray package = servedPackage({}, UpdatePublisher::Signer::Publisher);
    QVERIFY(!package.isEmpty());
    // Tests the download class directly, without the dialog. Each row tightens exactly one limit.
    korvane::InstallerDownloadLimits limits;
    if (bound == QLatin1String("size")) {
        // One byte below the package's size, so the full body goes over the limit.
        limits.maxBytes = package.size() - 1;
    } else {
        // Half the file arrives at once, the rest never.
        QVERIFY(m_service->overrideReply(
            packageUrlPath(),
            {{"status", 200},
             {"body_base64", QString::fromLatin1(package.left(package.size() / 2).toBase64())},
             {"content_length", package.size()},
             {"hold", true}}));
        // With half the body held open, either the 300 ms total limit or the 300 ms stall limit
        // ends the transfer.
        if (bound == QLatin1String("time"))
            limits.transferLimitMs = 300;
        else
            limits.stallLimitMs = 300;
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString target = folder.filePath(QString::fromLatin1(packageName));
    korvane::InstallerDownload download(QUrl(m_service->apiUrl()), limits);
    const korvane::InstallerDownload::Result result =
        download.run(QUrl(m_service->apiUrl() + packageUrlPath()), target);
    QCOMPARE(int(result.outcome), int(korvane::InstallerDownload::Outcome::Failed));
    QVERIFY(!result.reason.isEmpty());
    // After a failure the target folder holds nothing, not even a hidden partial file.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestUpdate::installRefusedByTheHelper_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("message");
    using Outcome = korvane::os::InstallRequest::Outcome;
    // Each helper outcome maps to its own box text. Refused reuses the text the dialog shows for a
    // package that does not apply.
    QTest::newRow("an administrator did not allow it")
        << int(Outcome::NotAuthorized)
        << "The update was not installed: an administrator did not allow it.";
    QTest::newRow("the helper's own check refused it")
        << int(Outcome::Refused)
        << "The downloaded update is not a newer version of this program for this computer. It "
           "was deleted and not installed.";
    QTest::newRow("the helper could not be reached")
        << int(Outcome::Failed) << "The update could not be started. The program keeps running.";
}

void TestUpdate::installRefusedByTheHelper()
{
    QFETCH(int, answer);
    QFETCH(QString, message);
    QVERIFY(!servedPackage({}, UpdatePublisher::Signer::Publisher).isEmpty());
    // Set before the dialog runs, so the install call made during checkUpdate returns this
    // outcome.
    m_installer->answer = korvane::os::InstallRequest::Outcome(answer);
    NewVersionDialog dialog;
    clickInstallWhenOffered(dialog);
    m_boxes->answer(QStringLiteral("OK"));
    QVERIFY(!dialog.checkUpdate());
    QVERIFY(m_boxes->waitForBoxes(1));
    QCOMPARE(m_boxes->boxes().first().text, message);
    QCOMPARE(m_installer->calls, 1);
    // Even after a refusal, the package and its signature are removed.
    QCOMPARE(packageFiles(), QStringList());
    // The program stays: no launcher waits for it.
    QVERIFY(relayProcesses().isEmpty());
}

void TestUpdate::reportsAFailedInstallOnce()
{
    // Records a failure in the program folder with a reason that the box repeats in parentheses.
    QVERIFY(korvane::UpdateHandOver::recordInstallFailure(
        programDirectory(), QStringLiteral("apt-get ended with 100")));
    NewVersionDialog dialog;
    dialog.setUpdateInstaller(m_installer);
    m_boxes->answer(QStringLiteral("OK"));
    dialog.reportInstallFailure();
    QVERIFY(m_boxes->waitForBoxes(1));
    QCOMPARE(m_boxes->boxes().first().text,
             QStringLiteral("The last update was not installed (apt-get ended with 100)."));
    // A second call shows no new box, so the recorded failure is reported only once.
    dialog.reportInstallFailure();
    QCOMPARE(m_boxes->boxes().size(), 1);
}

// QTEST_MAIN creates the QApplication that the dialogs and the font checks need.
QTEST_MAIN(TestUpdate)
#include "test_update.moc"
