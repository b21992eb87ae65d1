#include "program_launch_checker.h"
#include "support/instance_holder_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QTranslator>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The English texts, as the translation resources give them.
class EnglishTexts : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        static const QHash<QByteArray, QString> texts{
            {"label.program_is_already_running", "Application \"%1\" is already running"},
            {"warning.program_is_already_running_want_to_continue",
             "Application \"%1\" is already running. Please, close the application. Do you want "
             "to proceed?"},
        };
        return qstrcmp(context, "QObject") == 0 ? texts.value(sourceText) : QString();
    }
};

struct ShownBox
{
    QString title;
    QString text;
};

/// Asks whether a name runs, over and over on a thread of its own, until it goes: a process that
/// only asks (the install relay waiting for the program) while starts race for the lock.
class Asker
{
public:
    explicit Asker(const QString& name)
        : m_thread([this, name] {
              while (!m_stop.load())
                  ProgramLaunchChecker::check(name);
          })
    {
    }
    ~Asker()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestProgramLaunchChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void namesAreThoseBothProgramsAgreeOn();
    void checkLeavesNoLockFileWhenNoneRuns();
    void secondStartIsRefusedWhileTheFirstLives();
    void killedHolderDoesNotBlockTheNextStart();
    void simultaneousStartsGiveOneHolder_data();
    void simultaneousStartsGiveOneHolder();
    void checkDlgShowsTheBoxOnlyToASecondInstance();
    void startsWithOtherTemporaryFoldersSeeEachOther_data();
    void startsWithOtherTemporaryFoldersSeeEachOther();
    void runtimeFolderDependsOnTheUserAlone_data();
    void runtimeFolderDependsOnTheUserAlone();
    void checkProgrammTurnedDownAsksWhileAnotherRuns_data();
    void checkProgrammTurnedDownAsksWhileAnotherRuns();
    void plantedLinkIsNotFollowed();

private:
    // A name of this run and test alone: this process may hold a lock until it exits.
    QString uniqueName() const;

    EnglishTexts m_texts;
    std::unique_ptr<PrivateIpcFolder> m_runtimeFolder;
};

QString TestProgramLaunchChecker::uniqueName() const
{
    QString name = QStringLiteral("pltest%1_%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(QString::fromLatin1(QTest::currentTestFunction()));
    if (QTest::currentDataTag())
        name += QLatin1Char('_') + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
    return name;
}

void TestProgramLaunchChecker::initTestCase()
{
    QCoreApplication::installTranslator(&m_texts);
    // The program's name is fixed: this run's locks lie in a runtime folder of its own.
    m_runtimeFolder = std::make_unique<PrivateIpcFolder>();
    QVERIFY(m_runtimeFolder->isValid());
}

void TestProgramLaunchChecker::namesAreThoseBothProgramsAgreeOn()
{
    const QString guided = ProgramLaunchChecker::generateGuidedName(QStringLiteral("korvane"));
    QCOMPARE(guided, QStringLiteral("korvane_{78d9bb23-be85-49bd-b91e-53cd52348945}"));
    const QString path = ProgramLaunchChecker::lockPath(QStringLiteral("korvane"));
    QCOMPARE(QFileInfo(path).fileName(), guided + QStringLiteral(".lock"));
    // In a folder only this user can write to.
    const QFileInfo folder(QFileInfo(path).absolutePath());
    QCOMPARE(folder.canonicalFilePath(),
             QFileInfo(qEnvironmentVariable("XDG_RUNTIME_DIR")).canonicalFilePath());
    QCOMPARE(folder.ownerId(), uint(::getuid()));
    QCOMPARE(folder.permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
    // The lock does not follow the temporary folder.
    const QByteArray temporaryFolder = qgetenv("TMPDIR");
    QTemporaryDir otherTemp;
    QVERIFY(otherTemp.isValid());
    qputenv("TMPDIR", QFile::encodeName(otherTemp.path()));
    const QString otherPath = ProgramLaunchChecker::lockPath(QStringLiteral("korvane"));
    if (temporaryFolder.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", temporaryFolder);
    QCOMPARE(otherPath, path);
}

void TestProgramLaunchChecker::checkLeavesNoLockFileWhenNoneRuns()
{
    const QString name = uniqueName();
    QVERIFY(!ProgramLaunchChecker::check(name));
    QVERIFY(!QFile::exists(ProgramLaunchChecker::lockPath(name)));
    QVERIFY(!ProgramLaunchChecker::check(name));
}

void TestProgramLaunchChecker::secondStartIsRefusedWhileTheFirstLives()
{
    const QString name = uniqueName();
    InstanceHolderProcess first(name);
    QCOMPARE(first.startAndTake(), QStringLiteral("holder"));
    InstanceHolderProcess second(name);
    QCOMPARE(second.startAndTake(), QStringLiteral("running"));
    QVERIFY(ProgramLaunchChecker::check(name));
    QVERIFY(ProgramLaunchChecker::check(name));

    QVERIFY(first.quit());
    QVERIFY(second.quit());
    QVERIFY(!ProgramLaunchChecker::check(name));
    InstanceHolderProcess third(name);
    QCOMPARE(third.startAndTake(), QStringLiteral("holder"));
    QVERIFY(third.quit());
}

void TestProgramLaunchChecker::killedHolderDoesNotBlockTheNextStart()
{
    const QString name = uniqueName();
    InstanceHolderProcess crashed(name);
    QCOMPARE(crashed.startAndTake(), QStringLiteral("holder"));
    QVERIFY(crashed.crash());
    // The killed holder's file is still there, and nobody holds it.
    QVERIFY(QFile::exists(ProgramLaunchChecker::lockPath(name)));
    QVERIFY(!ProgramLaunchChecker::check(name));

    InstanceHolderProcess next(name);
    QCOMPARE(next.startAndTake(), QStringLiteral("holder"));
    QVERIFY(ProgramLaunchChecker::check(name));
    InstanceHolderProcess another(name);
    QCOMPARE(another.startAndTake(), QStringLiteral("running"));
    QVERIFY(next.quit());
    QVERIFY(another.quit());
    QVERIFY(!ProgramLaunchChecker::check(name));
}

void TestProgramLaunchChecker::simultaneousStartsGiveOneHolder_data()
{
    QTest::addColumn<bool>("staleFile");
    QTest::addColumn<bool>("asked");
    QTest::newRow("no lock file") << false << false;
    QTest::newRow("lock file of a killed holder") << true << false;
    QTest::newRow("while another process keeps asking") << true << true;
}

void TestProgramLaunchChecker::simultaneousStartsGiveOneHolder()
{
    QFETCH(bool, staleFile);
    QFETCH(bool, asked);
    constexpr int starts = 8;
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        const QString name = uniqueName() + QString::number(round);
        if (staleFile) {
            InstanceHolderProcess crashed(name);
            QCOMPARE(crashed.startAndTake(), QStringLiteral("holder"));
            QVERIFY(crashed.crash());
        }
        std::vector<std::unique_ptr<InstanceHolderProcess>> instances;
        for (int i = 0; i < starts; ++i) {
            instances.push_back(std::make_unique<InstanceHolderProcess>(name));
            QVERIFY(instances.back()->start());
        }
        std::unique_ptr<Asker> asker(asked ? new Asker(name) : nullptr);
        for (auto& instance : instances)
            instance->go();
        int holders = 0;
        for (auto& instance : instances) {
            const QString result = instance->result();
            QVERIFY2(result == QLatin1String("holder") || result == QLatin1String("running"),
                     qPrintable(result));
            holders += result == QLatin1String("holder");
        }
        asker.reset();
        QCOMPARE(holders, 1);
        for (auto& instance : instances)
            QVERIFY(instance->quit());
        QVERIFY(!ProgramLaunchChecker::check(name));
    }
}

void TestProgramLaunchChecker::checkDlgShowsTheBoxOnlyToASecondInstance()
{
    std::vector<ShownBox> shown;
    const auto showWarning = [&shown](const QString& title, const QString& text) {
        shown.push_back({title, text});
    };
    const QString title = QStringLiteral("KORVANE");

    const QString first = uniqueName() + QStringLiteral("_first");
    QVERIFY(!ProgramLaunchChecker::checkDlg(first, title, showWarning));
    QVERIFY(shown.empty());
    InstanceHolderProcess later(first);
    QCOMPARE(later.startAndTake(), QStringLiteral("running"));
    QVERIFY(later.quit());

    const QString second = uniqueName() + QStringLiteral("_second");
    InstanceHolderProcess running(second);
    QCOMPARE(running.startAndTake(), QStringLiteral("holder"));
    QVERIFY(ProgramLaunchChecker::checkDlg(second, title, showWarning));
    QCOMPARE(int(shown.size()), 1);
    QCOMPARE(shown[0].title, title);
    QCOMPARE(shown[0].text, QStringLiteral("Application \"KORVANE\" is already running"));
    QVERIFY(running.quit());
}

void TestProgramLaunchChecker::checkProgrammTurnedDownAsksWhileAnotherRuns_data()
{
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<bool>("expected");
    QTest::newRow("yes, after the other has closed") << true << true;
    QTest::newRow("no") << false << false;
}

void TestProgramLaunchChecker::checkProgrammTurnedDownAsksWhileAnotherRuns()
{
    QFETCH(bool, answerYes);
    QFETCH(bool, expected);
    const QString name = uniqueName();
    InstanceHolderProcess running(name);
    QCOMPARE(running.startAndTake(), QStringLiteral("holder"));

    QStringList questions;
    const auto ask = [&](const QString& text) {
        questions << text;
        if (answerYes)
            running.quit();
        return answerYes;
    };
    QCOMPARE(ProgramLaunchChecker::checkProgrammTurnedDown(name, QStringLiteral("KORVANE"), ask),
             expected);
    QCOMPARE(questions,
             QStringList{QStringLiteral("Application \"KORVANE\" is already running. Please, close "
                                        "the application. Do you want to proceed?")});
}

void TestProgramLaunchChecker::startsWithOtherTemporaryFoldersSeeEachOther_data()
{
    QTest::addColumn<bool>("withoutSessionFolder");
    QTest::newRow("session's runtime folder") << false;
    QTest::newRow("no session's runtime folder") << true;
}

void TestProgramLaunchChecker::startsWithOtherTemporaryFoldersSeeEachOther()
{
    QFETCH(bool, withoutSessionFolder);
    const QString name = uniqueName();
    QTemporaryDir firstTemp;
    QTemporaryDir otherTemp;
    QVERIFY(firstTemp.isValid() && otherTemp.isValid());
    InstanceHolderProcess first(name);
    first.setTemporaryFolder(firstTemp.path(), withoutSessionFolder);
    QCOMPARE(first.startAndTake(), QStringLiteral("holder"));
    InstanceHolderProcess second(name);
    second.setTemporaryFolder(otherTemp.path(), withoutSessionFolder);
    QCOMPARE(second.startAndTake(), QStringLiteral("running"));
    // This process, with its own temporary folder and the same session folder, sees the holder.
    if (!withoutSessionFolder)
        QVERIFY(ProgramLaunchChecker::check(name));
    QVERIFY(second.quit());
    QVERIFY(first.quit());
    InstanceHolderProcess third(name);
    third.setTemporaryFolder(otherTemp.path(), withoutSessionFolder);
    QCOMPARE(third.startAndTake(), QStringLiteral("holder"));
    QVERIFY(third.quit());
}

void TestProgramLaunchChecker::runtimeFolderDependsOnTheUserAlone_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("sessionUsed");
    QTest::newRow("private session folder") << QStringLiteral("private") << true;
    QTest::newRow("session folder others may enter") << QStringLiteral("open") << false;
    QTest::newRow("session folder is a link") << QStringLiteral("link") << false;
    QTest::newRow("no session folder") << QString() << false;
}

// Without a usable session folder the lock lies in the same private folder of the user whatever
// TMPDIR names.
void TestProgramLaunchChecker::runtimeFolderDependsOnTheUserAlone()
{
    QFETCH(QString, session);
    QFETCH(bool, sessionUsed);
    QTemporaryDir made;
    QVERIFY(made.isValid());
    const QString privateFolder = made.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(privateFolder));
    QVERIFY(QFile::setPermissions(privateFolder,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkdir(made.filePath(QStringLiteral("open"))));
    QVERIFY(QFile::setPermissions(made.filePath(QStringLiteral("open")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::link(privateFolder, made.filePath(QStringLiteral("link"))));

    const QByteArray savedSession = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", savedSession);
        if (savedTemp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTemp);
    });
    if (session.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(made.filePath(session)));
    QStringList folders;
    for (const QString& temp :
         {made.filePath(QStringLiteral("t1")), made.filePath(QStringLiteral("t2"))}) {
        qputenv("TMPDIR", QFile::encodeName(temp));
        folders << QFileInfo(ProgramLaunchChecker::lockPath(QStringLiteral("korvane"))).path();
    }
    QCOMPARE(folders.at(0), folders.at(1));
    QVERIFY(!folders.at(0).isEmpty());
    QCOMPARE(folders.at(0) == made.filePath(session), sessionUsed);
    QVERIFY(!folders.at(0).startsWith(made.path()) || sessionUsed);
    QVERIFY(korvane::InstanceLock::isPrivateFolder(folders.at(0)));
}

// A link planted where the lock file belongs is neither followed nor taken for a running program:
// nothing is made at its target, and the start goes on with a warning rather than being locked out.
void TestProgramLaunchChecker::plantedLinkIsNotFollowed()
{
    const QString name = uniqueName();
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    QVERIFY(QFile::link(target, ProgramLaunchChecker::lockPath(name)));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot tell whether ")));
    QVERIFY(!ProgramLaunchChecker::check(name));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Single-instance check of .* failed")));
    QVERIFY(!ProgramLaunchChecker::checkDlg(
        name, QStringLiteral("KORVANE"),
        [](const QString&, const QString&) { QFAIL("no box for a start that runs"); }));
    QVERIFY(!QFile::exists(target));
}

QTEST_GUILESS_MAIN(TestProgramLaunchChecker)
#include "test_program_launch_checker.moc"
