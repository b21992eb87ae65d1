/*
 * Drives ResolvConfFile in a temporary tree: etc/resolv.conf, a resolver's own file under
 * run/resolver that the symbolic-link case points at, and a saved copy under state/korvane, which
 * is not made beforehand. useTunnelResolvers records what is at the path and writes the rendered
 * tunnel file. keepTunnelResolvers, called after each outside change, writes the tunnel file again
 * and takes what it found as the thing to put back. restore puts that back and reports through
 * changed whether the path moved. A second object on the same paths stands for the next start
 * after a killed run. rewrite() imitates other writers, describe() reports what a reader would
 * find, and strayFiles() catches leftover copies.
 */
#include "os/linux/resolv_conf_file.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using korvane::os::ResolvConfFile;
using korvane::os::ResolvConfPaths;

class TestResolvConfFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void tunnelFileReplacesAndRestoresTheOriginal_data();
    void tunnelFileReplacesAndRestoresTheOriginal();
    void theNextStartRestoresWhatAKilledRunLeft();
    void anOriginalAlreadyBackIsNotReportedAsPutBack();
    void aFileWrittenWhileNoRunLookedIsKept_data();
    void aFileWrittenWhileNoRunLookedIsKept();
    void refusalsLeaveTheFileAlone_data();
    void refusalsLeaveTheFileAlone();
    void atMostThreeServersAreWritten();
    void linesOfATunnelDaemonAreNotKept();
    void rewrittenWhileInForce_data();
    void rewrittenWhileInForce();

private:
    // How the resolver file starts out; it travels through the data columns as an int.
    enum Original
    {
        RegularFile,
        SymbolicLink,
        Absent
    };
    void makeOriginal(Original kind);
    QString describe() const;
    QStringList strayFiles() const;
    /// Does to the file what `how` names, as a DHCP client or another program would.
    void rewrite(const QString& how, const QByteArray& text);

    // Replaced in init before every test function and every data row, so each one starts from an
    // empty tree; the reset deletes the old tree with all it held.
    std::unique_ptr<QTemporaryDir> dir;
    // Only file and saved are set. The copy's folder is not created, so ResolvConfFile must make
    // it itself, and a file named "state" can block it.
    ResolvConfPaths paths;
};

namespace {

const QByteArray originalText = "# the network's own\nnameserver 192.0.2.53\nsearch lan\n";

QList<QHostAddress> addresses(const QStringList& texts)
{
    QList<QHostAddress> list;
    for (const QString& text : texts)
        list << QHostAddress(text);
    return list;
}

QByteArray read(const QString& path)
{
    QFile file(path);
    // A missing file reads as the marker text, so a comparison fails with readable output instead
    // of matching an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

void TestResolvConfFile::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir(dir->path()).mkpath("etc"));
    // run/resolver holds the target of the symbolic-link original.
    QVERIFY(QDir(dir->path()).mkpath("run/resolver"));
    paths.file = dir->filePath("etc/resolv.conf");
    paths.saved = dir->filePath("state/korvane/resolv.conf.saved");
}

void TestResolvConfFile::makeOriginal(Original kind)
{
    if (kind == Absent)
        return;
    const QString target = dir->filePath("run/resolver/resolv.conf");
    // For a link, the content goes into the target and etc/resolv.conf then becomes a link to it.
    QFile file(kind == RegularFile ? paths.file : target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(originalText);
    file.close();
    if (kind == SymbolicLink)
        QVERIFY(QFile::link("../run/resolver/resolv.conf", paths.file));
}

/// What a program would find at the file's path: its kind and content.
QString TestResolvConfFile::describe() const
{
    const QFileInfo info(paths.file);
    // The link is checked before exists(), which follows links, so a dangling link is reported as
    // a link with "<unreadable>" content, not as absent.
    if (info.isSymLink())
        return QStringLiteral("link to %1: %2").arg(info.symLinkTarget(), read(paths.file));
    if (!info.exists())
        return QStringLiteral("absent");
    return QStringLiteral("file: %1").arg(QString::fromUtf8(read(paths.file)));
}

/// Files of ours other than the resolver file itself (copies, half-written files).
QStringList TestResolvConfFile::strayFiles() const
{
    QStringList stray;
    // Hidden and System are included so that dot-files and special files count as well.
    QDirIterator it(dir->path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Only the resolver file and the link target are expected; a saved copy, an ".absent" mark
        // or a half-written file counts as stray.
        if (path != paths.file && !path.endsWith("run/resolver/resolv.conf"))
            stray << path;
    }
    return stray;
}

void TestResolvConfFile::tunnelFileReplacesAndRestoresTheOriginal_data()
{
    QTest::addColumn<int>("original");
    QTest::newRow("regular file") << int(RegularFile);
    QTest::newRow("symbolic link to a resolver's file") << int(SymbolicLink);
    QTest::newRow("no file at all") << int(Absent);
}

void TestResolvConfFile::tunnelFileReplacesAndRestoresTheOriginal()
{
    QFETCH(int, original);
    makeOriginal(Original(original));
    const QString before = describe();
    ResolvConfFile resolver(paths);
    QString error;

    QVERIFY2(resolver.useTunnelResolvers("tun0", addresses({"198.19.53.1", "fd00::53"}), error),
             qPrintable(error));
    // Right after the switch the path holds a regular file with exactly render()'s text, even
    // where there was a link or nothing before.
    QCOMPARE(describe(), QStringLiteral("file: %1")
                             .arg(QString::fromUtf8(
                                 ResolvConfFile::render(addresses({"198.19.53.1", "fd00::53"})))));
    // IPv4 and IPv6 servers each get a nameserver line, in the order given.
    QVERIFY(read(paths.file).contains("\nnameserver 198.19.53.1\nnameserver fd00::53\n"));
    QVERIFY(!read(paths.file).contains("192.0.2.53"));
    // The tunnel file is readable by others, so programs without root can still resolve names.
    QVERIFY(QFileInfo(paths.file).permissions().testFlag(QFileDevice::ReadOther));
    if (original == SymbolicLink)
        QCOMPARE(read(dir->filePath("run/resolver/resolv.conf")), originalText);

    // A second tunnel (re-established) replaces ours; the original stays the one kept.
    QVERIFY2(resolver.useTunnelResolvers("tun1", addresses({"198.19.53.2"}), error),
             qPrintable(error));
    QVERIFY(read(paths.file).contains("\nnameserver 198.19.53.2\n"));

    bool changed = false;
    // restore reports a change and returns the path to its exact former kind and content, leaving
    // no copy behind.
    QVERIFY2(resolver.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(describe(), before);
    QCOMPARE(strayFiles(), QStringList());

    // A second restore finds no record: it succeeds, changes nothing and says so.
    QVERIFY(resolver.restore(changed, error));
    QVERIFY(!changed);
    QCOMPARE(describe(), before);
}

void TestResolvConfFile::theNextStartRestoresWhatAKilledRunLeft()
{
    makeOriginal(RegularFile);
    QString error;
    {
        // Leaving scope without restore stands for a run killed while the tunnel file was in
        // force; the saved copy stays on disk.
        ResolvConfFile killedRun(paths);
        QVERIFY2(killedRun.useTunnelResolvers("tun0", addresses({"198.19.53.1"}), error),
                 qPrintable(error));
    }
    ResolvConfFile nextStart(paths);
    // A new object on the same paths finds the record on disk.
    QVERIFY(nextStart.hasSaved());
    bool changed = false;
    QVERIFY2(nextStart.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(read(paths.file), originalText);
    QVERIFY(!nextStart.hasSaved());
}

void TestResolvConfFile::anOriginalAlreadyBackIsNotReportedAsPutBack()
{
    makeOriginal(RegularFile);
    QString error;
    {
        ResolvConfFile killedRun(paths);
        QVERIFY2(killedRun.useTunnelResolvers("tun0", addresses({"198.19.53.1"}), error),
                 qPrintable(error));
    }
    // Someone put the original back before the next start looked.
    QFile file(paths.file);
    // Truncating keeps the same inode and writes the original bytes back, as another tool putting
    // it back would.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(originalText);
    file.close();
    ResolvConfFile nextStart(paths);
    bool changed = true;
    QVERIFY2(nextStart.restore(changed, error), qPrintable(error));
    // changed starts true so that only restore can clear it. Content already equal to the saved
    // copy isn't counted as put back, yet the record is still dropped.
    QVERIFY(!changed);
    QCOMPARE(read(paths.file), originalText);
    QVERIFY(!nextStart.hasSaved());
    QCOMPARE(strayFiles(), QStringList());
}

void TestResolvConfFile::refusalsLeaveTheFileAlone_data()
{
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<bool>("savedFolderBlocked");
    // An empty server list is refused before anything is written.
    QTest::newRow("no servers") << QStringList{} << false;
    // A regular file named "state" sits where the copy's folder has to be made, so the original
    // can't be saved and the tunnel file must not be written.
    QTest::newRow("the original cannot be kept") << QStringList{"198.19.53.1"} << true;
}

void TestResolvConfFile::refusalsLeaveTheFileAlone()
{
    QFETCH(QStringList, servers);
    QFETCH(bool, savedFolderBlocked);
    makeOriginal(RegularFile);
    if (savedFolderBlocked) {
        // A file where the folder of the copy should be.
        QFile blocker(dir->filePath("state"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    ResolvConfFile resolver(paths);
    QString error;
    QVERIFY(!resolver.useTunnelResolvers("tun0", addresses(servers), error));
    // Each refusal explains itself in error.
    QVERIFY(!error.isEmpty());
    QCOMPARE(read(paths.file), originalText);
    bool changed = true;
    // With nothing saved, restore succeeds and reports no change.
    QVERIFY(resolver.restore(changed, error));
    QVERIFY(!changed);
    QCOMPARE(read(paths.file), originalText);
}

void TestResolvConfFile::atMostThreeServersAreWritten()
{
    const QByteArray text =
        ResolvConfFile::render(addresses({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    // Of four servers, the first three are written in order and the fourth is dropped; the text
    // opens with a comment line.
    QCOMPARE(text.count("nameserver "), 3);
    QVERIFY(!text.contains("10.0.0.4"));
    QVERIFY(text.startsWith('#'));
}

void TestResolvConfFile::linesOfATunnelDaemonAreNotKept()
{
    QFile file(paths.file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A line as a tunnel daemon adds it, tagged with a trailing comment, placed ahead of the
    // network's own content.
    file.write("nameserver 198.19.53.1   # by strongSwan\n" + originalText);
    file.close();
    ResolvConfFile resolver(paths);
    QString error;
    QVERIFY2(resolver.useTunnelResolvers("ipsec0", addresses({"198.19.53.1"}), error),
             qPrintable(error));
    bool changed = false;
    QVERIFY2(resolver.restore(changed, error), qPrintable(error));
    // The daemon's line isn't part of what is put back: only the network's own lines return.
    QCOMPARE(read(paths.file), originalText);
}

namespace {

/// What a DHCP client (or another program) leaves at the file's path.
const QByteArray dhcpText = "# from DHCP\nnameserver 192.0.2.99\n";

bool writeBytes(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode)
{
    QFile file(path);
    // True only when the whole text was written; a short write fails the step.
    return file.open(mode) && file.write(bytes) == bytes.size();
}

/// Anything at `path`, a dangling link included.
bool present(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links, so isSymLink is needed to see a link whose target is gone.
    return info.exists() || info.isSymLink();
}

} // namespace

void TestResolvConfFile::rewrite(const QString& how, const QByteArray& text)
{
    const QString target = dir->filePath("run/resolver/resolv.conf");
    // "in place" keeps the inode: the file is opened with truncation and written over.
    if (how == QLatin1String("in place")) {
        QVERIFY(writeBytes(paths.file, text, QIODevice::WriteOnly | QIODevice::Truncate));
    } else if (how == QLatin1String("the original again")) {
        QVERIFY(writeBytes(paths.file, originalText, QIODevice::WriteOnly | QIODevice::Truncate));
    } else if (how == QLatin1String("renamed over")) {
        const QString fresh = dir->filePath("etc/resolv.conf.dhcp-new");
        QVERIFY(writeBytes(fresh, text, QIODevice::WriteOnly));
        // rename(2) swaps a new inode onto the path in one step, so a reader never sees a
        // half-written file.
        QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                         QFile::encodeName(paths.file).constData()) == 0);
    } else if (how == QLatin1String("link")) {
        // "link" writes the text into the resolver's file and turns the path into a link to it.
        QVERIFY(writeBytes(target, text, QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(QFile::remove(paths.file));
        QVERIFY(QFile::link("../run/resolver/resolv.conf", paths.file));
    } else if (how == QLatin1String("removed")) {
        QVERIFY(QFile::remove(paths.file));
    } else if (how == QLatin1String("daemon lines")) {
        // Append adds the daemon's line after the tunnel file's text, so our lines stay in place.
        QVERIFY(writeBytes(paths.file, "nameserver 198.19.53.1   # by strongSwan\n",
                           QIODevice::Append));
    }
}

void TestResolvConfFile::aFileWrittenWhileNoRunLookedIsKept_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("written in place") << QStringLiteral("in place");
    QTest::newRow("renamed over") << QStringLiteral("renamed over");
    QTest::newRow("replaced by a link") << QStringLiteral("link");
}

void TestResolvConfFile::aFileWrittenWhileNoRunLookedIsKept()
{
    QFETCH(QString, how);
    makeOriginal(RegularFile);
    QString error;
    {
        ResolvConfFile killedRun(paths);
        QVERIFY2(killedRun.useTunnelResolvers("tun0", addresses({"198.19.53.1"}), error),
                 qPrintable(error));
    }
    // A renewal (or another system sharing the record) writes before the next start looks.
    rewrite(how, dhcpText);
    // What the writer left is noted before the new object exists; restore must leave it exactly
    // so.
    const QString after = describe();
    ResolvConfFile nextStart(paths);
    bool changed = true;
    QVERIFY2(nextStart.restore(changed, error), qPrintable(error));
    // The record is dropped rather than applied, because the path no longer holds the tunnel file.
    QVERIFY(!changed);
    QCOMPARE(describe(), after);
    QVERIFY(!nextStart.hasSaved());
    QCOMPARE(strayFiles(), QStringList());
}

void TestResolvConfFile::rewrittenWhileInForce_data()
{
    QTest::addColumn<int>("original");
    QTest::addColumn<QStringList>("rewrites"); // one after the other, each looked at
    QTest::addColumn<bool>("killed");          // the next start restores, not a disconnect
    QTest::addColumn<QString>("restored");
    const QString original = QStringLiteral("file: ") + QString::fromUtf8(originalText);
    const QString dhcp = QStringLiteral("file: ") + QString::fromUtf8(dhcpText);
    // The %1 stands for the link target, filled in by the test once the temporary directory is
    // known.
    const QString linked = QStringLiteral("link to %1: ") + QString::fromUtf8(dhcpText);
    const QString absent = QStringLiteral("absent");
    const int file = RegularFile;
    QTest::newRow("untouched") << file << QStringList{} << false << original;
    QTest::newRow("untouched, killed") << file << QStringList{} << true << original;
    QTest::newRow("written in place") << file << QStringList{"in place"} << false << dhcp;
    QTest::newRow("written in place, killed") << file << QStringList{"in place"} << true << dhcp;
    QTest::newRow("renamed over, killed") << file << QStringList{"renamed over"} << true << dhcp;
    QTest::newRow("replaced by a link") << file << QStringList{"link"} << false << linked;
    QTest::newRow("replaced by a link, killed") << file << QStringList{"link"} << true << linked;
    // A removal while in force is put back as nothing: the path ends absent, even though the
    // original was a file.
    QTest::newRow("removed") << file << QStringList{"removed"} << false << absent;
    QTest::newRow("removed, killed") << file << QStringList{"removed"} << true << absent;
    QTest::newRow("none at first, then written, killed")
        << int(Absent) << QStringList{"in place"} << true << dhcp;
    QTest::newRow("a link at first, then removed, killed")
        << int(SymbolicLink) << QStringList{"removed"} << true << absent;
    QTest::newRow("removed, then linked, killed")
        << file << QStringList{"removed", "link"} << true << linked;
    QTest::newRow("linked, then written, killed")
        << file << QStringList{"link", "renamed over"} << true << dhcp;
    // The original written back while in force becomes what is restored, and it equals the first
    // one.
    QTest::newRow("the original written again, killed")
        << file << QStringList{"the original again"} << true << original;
    QTest::newRow("written, then the original again")
        << file << QStringList{"in place", "the original again"} << false << original;
    // A daemon's appended line isn't seen as a rewrite, and restore brings back the original
    // without it.
    QTest::newRow("a tunnel daemon's own lines")
        << file << QStringList{"daemon lines"} << false << original;
}

void TestResolvConfFile::rewrittenWhileInForce()
{
    QFETCH(int, original);
    QFETCH(QStringList, rewrites);
    QFETCH(bool, killed);
    QFETCH(QString, restored);
    // Only rows whose expected text comes from "linked" contain %1.
    restored.replace(QStringLiteral("%1"), dir->filePath("run/resolver/resolv.conf"));
    makeOriginal(Original(original));
    const QList<QHostAddress> servers = addresses({"198.19.53.1"});
    const QString ours =
        QStringLiteral("file: ") + QString::fromUtf8(ResolvConfFile::render(servers));
    ResolvConfFile resolver(paths);
    QString error;
    QVERIFY2(resolver.useTunnelResolvers("tun0", servers, error), qPrintable(error));

    bool seen = false;
    for (const QString& how : qAsConst(rewrites)) {
        rewrite(how, dhcpText);
        // After each rewrite the tunnel file is written again where the path changed, and seen
        // reports that it was.
        QVERIFY2(resolver.keepTunnelResolvers(seen, error), qPrintable(error));
        // Every kind of rewrite is seen except the daemon's appended line.
        QCOMPARE(seen, how != QLatin1String("daemon lines"));
        // When a rewrite is seen, the path again holds exactly our rendered file, as a regular
        // file even after a link or a removal.
        if (seen)
            QCOMPARE(describe(), ours);
        // Exactly one record of what to put back at each step: a copy or the mark of none.
        QVERIFY(present(paths.saved) != present(paths.saved + QStringLiteral(".absent")));
    }
    // Looked at again with nothing new, nothing is done.
    QVERIFY2(resolver.keepTunnelResolvers(seen, error), qPrintable(error));
    QVERIFY(!seen);

    ResolvConfFile nextStart(paths);
    // killed picks a new object on the same paths, standing for the next start, instead of the one
    // that set the file.
    ResolvConfFile& restoring = killed ? nextStart : resolver;
    bool changed = false;
    QVERIFY2(restoring.restore(changed, error), qPrintable(error));
    // Every row restores something, since the path holds the tunnel file at this point.
    QVERIFY(changed);
    QCOMPARE(describe(), restored);
    QCOMPARE(strayFiles(), QStringList());
    // Nothing in force any more: nothing is looked after.
    QVERIFY(restoring.keepTunnelResolvers(seen, error));
    QVERIFY(!seen);
    QCOMPARE(describe(), restored);
}

QTEST_APPLESS_MAIN(TestResolvConfFile)
#include "test_resolv_conf_file.moc"
