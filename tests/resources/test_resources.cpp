// The compiled-in collection korvane_gui: every path the program reads, in the form it expects.

#include "resources/gui_resources.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QResource>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// Short names of the five translations, in the column order keys.tsv uses after context and key;
// each is also the last part of its resource path, as in ':/translations/eng'.
const QStringList languages{"eng", "rus", "fra", "ger", "spa"};

// One row of keys.tsv: the context and key a lookup is made with, and the text each language gives
// for them.
struct Message
{
    QString context;
    QString key;
    QMap<QString, QString> texts; // by language short name
};

// The one table of messages that the build compiles into the five translations.
QVector<Message> readKeyTable()
{
    QVector<Message> table;
    // KORVANE_SOURCE_DIR is joined to the literal at compile time, so the table is read from the
    // source tree and not from the compiled-in collection.
    QFile file(QStringLiteral(KORVANE_SOURCE_DIR "/resources/translations/keys.tsv"));
    // An unreadable file gives an empty table, which initTestCase rejects.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return table;
    // Text mode has already turned CRLF endings into LF, so splitting on '\n' alone is enough.
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (const QString& line : lines) {
        // Blank lines, including the empty piece after a final newline, and lines starting with
        // '#' carry no message.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QStringList cells = line.split('\t');
        // Each row needs exactly 2 + 5 = 7 cells; a single bad row empties the whole table, so a
        // malformed file fails initTestCase instead of leaving a partial table to test.
        if (cells.size() != 2 + languages.size())
            return {};
        // cells[0] is the context and cells[1] the key; the texts are added below.
        Message m{cells[0], cells[1], {}};
        // A backslash followed by 'n' in a cell becomes a real newline, so a multi-line text fits
        // on one row: 'a\nb' as typed gives 'a', a line break, then 'b'.
        for (int i = 0; i < languages.size(); ++i)
            m.texts[languages[i]] = QString(cells[2 + i]).replace("\\n", "\n");
        table.append(m);
    }
    return table;
}

// Collects the argument markers of a text: a percent sign and one digit. For '%1 of %2, %1' it
// gives {%1, %2}, so repeats and order do not count; '%10' is read as '%1'.
QSet<QString> placeholders(const QString& text)
{
    QSet<QString> found;
    QRegularExpressionMatchIterator it = QRegularExpression("%\\d").globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured());
    return found;
}

// Walks folder and all its subfolders. Paths come back with the folder as their prefix, for
// example ':/fonts/Montserrat/...', and are sorted so that comparisons are stable.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// A PNG's resource path and the pixel size its decoded image must have.
struct Picture
{
    QString path;
    QSize size;
};

// Every PNG of the collection with its stored pixel size (the icon is checked on its own).
QVector<Picture> pictureTable()
{
    QVector<Picture> table{
        {":/pictures/tray_icon/logo-connected.png", {32, 32}},
        {":/pictures/tray_icon/logo-connecting.png", {32, 32}},
        {":/pictures/tray_icon/logo-disconnected.png", {32, 32}},
        {":/pictures/logo@x2.png", {569, 133}},
        {":/pictures/big-shield.png", {125, 143}},
        {":/pictures/text-logo-white.png", {198, 50}},
        {":/pictures/shield-green@x2.png", {68, 68}},
        {":/pictures/shield-red@x2.png", {68, 68}},
        {":/pictures/icon-config.png", {184, 184}},
        {":/pictures/switchip-active.png", {25, 25}},
        {":/pictures/shitchip-inactive.png", {25, 25}},
        {":/pictures/toolbar_main.png", {64, 64}},
        {":/pictures/toolbar_info.png", {64, 64}},
        {":/pictures/logo-256x256.png", {256, 256}},
        {":/pictures/logo_white@x2.png", {520, 116}},
        {":/pictures/icon--angle-left.png", {36, 47}},
        {":/pictures/icon-chevron.png", {33, 48}},
    };
    // The designed radio button's slices: four folders of side, center and body.
    for (const char* state : {"selected", "unselected"}) {
        for (const char* side : {"left", "right"}) {
            // For state 'selected' and side 'left', the base is
            // ':/pictures/buttons/selected_left/selected_left_'. The loops add 2 states × 2 sides
            // × 3 slices = 12 entries.
            const QString base = QString(":/pictures/buttons/%1_%2/%1_%2_").arg(state, side);
            table.append({base + "side.png", {95, 86}});
            table.append({base + "center.png", {67, 86}});
            table.append({base + "body.png", {3, 86}});
        }
    }
    return table;
}

/// "context / key" of a message, as the checks below name it.
QString messageId(const QString& context, const QString& key)
{
    // Both the lupdate scan and keys.tsv are reduced to this one string form, so the two can be
    // compared as plain string sets.
    return context + QStringLiteral(" / ") + key;
}

/// Every message the program's code and forms ask for, in its context, as Qt's own extractor
/// finds it: tr() in a class, QObject::tr(), QCoreApplication::translate(), QT_TRANSLATE_NOOP()
/// and the forms' translatable texts. Empty when lupdate failed.
QSet<QString> messagesAskedFor()
{
    // The scratch folder and the .ts file inside it are deleted with this object when the function
    // returns.
    QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    const QString ts = folder.filePath(QStringLiteral("asked.ts"));
    // '-locations none' keeps source references out of the output, and the extension list limits
    // the scan to C++ sources, headers and forms.
    QStringList arguments{QStringLiteral("-silent"), QStringLiteral("-locations"),
                          QStringLiteral("none"), QStringLiteral("-extensions"),
                          QStringLiteral("cpp,h,ui")};
    // Only these four source folders are scanned. A message looked up from anywhere else does not
    // count as asked for.
    for (const char* sources : {"gui", "core", "launcher", "helper"})
        arguments << QStringLiteral(KORVANE_SOURCE_DIR "/") + QLatin1String(sources);
    arguments << QStringLiteral("-ts") << ts;
    QProcess lupdate;
    lupdate.start(QStringLiteral(KORVANE_LUPDATE), arguments);
    // There is a 60-second limit. A timeout, a crash or a nonzero exit each give an empty set,
    // which the caller's size check turns into a failure.
    if (!lupdate.waitForFinished(60000) || lupdate.exitStatus() != QProcess::NormalExit ||
        lupdate.exitCode() != 0)
        return {};
    QFile file(ts);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> asked;
    QXmlStreamReader xml(&file);
    QString context;
    // In a .ts file each context's <name> comes before its <message> entries, so every <source> is
    // paired with the last name read.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("source"))
            asked.insert(messageId(context, xml.readElementText()));
    }
    // A file that could not be read to the end is thrown away whole. An XML error then fails the
    // caller's size check instead of showing most rows as unused.
    return xml.hasError() ? QSet<QString>() : asked;
}

// Looks a message up in one translator without installing it. A null string means that translator
// has nothing for this context and key.
QString translate(const QTranslator& t, const Message& m)
{
    return t.translate(m.context.toUtf8().constData(), m.key.toUtf8().constData());
}

} // namespace

// Checks the compiled-in collection (pictures, icon, fonts, style sheet and translations) and the
// keys.tsv table the translations are built from. The _data slots give one row per picture or
// language.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pictureHasItsSize_data();
    void pictureHasItsSize();
    void collectionHoldsExactlyTheListedFiles();
    void applicationIconHasNineSizes();
    void storageIsUncompressedExceptTranslations_data();
    void storageIsUncompressedExceptTranslations();

    void fontFacesLoadUnderOneFamily();

    void styleSheetHasItsFourRules();

    void keyTableIsComplete();
    void everyMessageIsAskedForAndEveryOneAskedForIsThere();
    void translationsKeepPlaceholders();
    void serverWordMarksOnlyTheAllServersTitle();
    void translationAnswersEveryKey_data();
    void translationAnswersEveryKey();
    void textsALinuxUserReads_data();
    void textsALinuxUserReads();
    void englishTextsAreSpelledRight();
    void installedTranslationTranslatesInItsContext_data();
    void installedTranslationTranslatesInItsContext();

private:
    // Read once in initTestCase and shared by every message check.
    QVector<Message> table;
};

void TestResources::initTestCase()
{
    // Called twice in a row. Every check below runs after the repeated call, so registering again
    // must leave the collection exactly as the checks list it.
    korvane::initGuiResources();
    korvane::initGuiResources();
    table = readKeyTable();
    QVERIFY2(!table.isEmpty(), "keys.tsv is missing or malformed");
}

void TestResources::pictureHasItsSize_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    // Each row is named by its resource path, so a failure names the file.
    for (const Picture& p : pictureTable())
        QTest::newRow(qPrintable(p.path)) << p.path << p.size;
}

void TestResources::pictureHasItsSize()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    // format() looks at the file's content, so a file listed as PNG that holds another format
    // fails here, before decoding.
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // Every listed picture must keep its transparency.
    QVERIFY(image.hasAlphaChannel());
    // The file must also load through QPixmap's path constructor, not only through QImageReader.
    QVERIFY(!QPixmap(path).isNull());
}

void TestResources::collectionHoldsExactlyTheListedFiles()
{
    // The expected set is the icon, the style sheet, ten Montserrat faces, every entry of
    // pictureTable and the five translations. It is sorted, so the order of listing does not
    // matter.
    QStringList expected{":/pictures/korvane.ico", ":/style/light_style.qss"};
    for (const char* face : {"Regular", "Bold", "BoldItalic", "ExtraBold", "ExtraBoldItalic",
                             "Italic", "Light", "LightItalic", "SemiBold", "SemiBoldItalic"})
        expected << QString(":/fonts/Montserrat/Montserrat-%1.ttf").arg(face);
    for (const Picture& p : pictureTable())
        expected << p.path;
    // Translations are stored without a file extension, for example ':/translations/eng'.
    for (const QString& lang : languages)
        expected << ":/translations/" + lang;
    expected.sort();
    QStringList actual;
    // Only these four roots are walked; files under any other root are not part of this
    // comparison.
    for (const char* folder : {":/fonts", ":/pictures", ":/style", ":/translations"})
        actual << filesUnder(folder);
    actual.sort();
    // Any extra or missing file shows up as a difference between the two sorted lists.
    QCOMPARE(actual, expected);
}

void TestResources::applicationIconHasNineSizes()
{
    // The application object names the icon with two slashes after the colon.
    const QString path = "://pictures/korvane.ico";
    // Fails first if the double-slash form does not resolve to the stored icon.
    QVERIFY(QFile::exists(path));
    // ICO decoding comes from an image plugin. Checking for it first names the cause, instead of
    // letting the reader checks below fail without a reason.
    QVERIFY2(QImageReader::supportedImageFormats().contains("ico"), "no ico image plugin");
    QImageReader reader(path);
    QCOMPARE(reader.imageCount(), 9);
    QList<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // Each entry must be square, so only its width is collected.
        QCOMPARE(image.width(), image.height());
        QVERIFY(image.hasAlphaChannel());
        sizes << image.width();
    }
    // Entries may be stored in any order, so they are sorted before the comparison with the nine
    // expected sizes.
    std::sort(sizes.begin(), sizes.end());
    QCOMPARE(sizes, (QList<int>{16, 24, 32, 48, 64, 96, 128, 192, 256}));
    // QIcon must show all nine sizes as well, with none merged or dropped.
    QCOMPARE(QIcon(path).availableSizes().size(), 9);
}

void TestResources::storageIsUncompressedExceptTranslations_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("algorithm");
    // The translations must be zlib-compressed. A font, the icon and the style sheet stand for the
    // files that must be stored uncompressed.
    for (const QString& lang : languages)
        QTest::newRow(qPrintable(lang))
            << ":/translations/" + lang << int(QResource::ZlibCompression);
    QTest::newRow("font") << ":/fonts/Montserrat/Montserrat-Regular.ttf"
                          << int(QResource::NoCompression);
    QTest::newRow("icon") << ":/pictures/korvane.ico" << int(QResource::NoCompression);
    QTest::newRow("style") << ":/style/light_style.qss" << int(QResource::NoCompression);
}

void TestResources::storageIsUncompressedExceptTranslations()
{
    QFETCH(QString, path);
    QFETCH(int, algorithm);
    const QResource resource(path);
    QVERIFY(resource.isValid());
    // Compared as int, because the data column holds the enum as an int.
    QCOMPARE(int(resource.compressionAlgorithm()), algorithm);
}

void TestResources::fontFacesLoadUnderOneFamily()
{
    // file is the ending of the .ttf name; style, weight and italic are what the font database
    // must report for that face.
    struct Face
    {
        const char* file;
        const char* style;
        int weight;
        bool italic;
    };
    // The regular face is loaded twice in a row, as the program does; the second load adds nothing.
    const Face faces[] = {
        {"Regular", "Regular", QFont::Normal, false},
        {"Regular", "Regular", QFont::Normal, false},
        {"Bold", "Bold", QFont::Bold, false},
        {"BoldItalic", "Bold Italic", QFont::Bold, true},
        {"ExtraBold", "ExtraBold", QFont::ExtraBold, false},
        {"ExtraBoldItalic", "ExtraBold Italic", QFont::ExtraBold, true},
        {"Italic", "Italic", QFont::Normal, true},
        {"Light", "Light", QFont::Light, false},
        {"LightItalic", "Light Italic", QFont::Light, true},
        {"SemiBold", "SemiBold", QFont::DemiBold, false},
        {"SemiBoldItalic", "SemiBold Italic", QFont::DemiBold, true},
    };
    for (const Face& face : faces) {
        const QString path = QString(":/fonts/Montserrat/Montserrat-%1.ttf").arg(face.file);
        // Every entry, including the repeated regular one, must load and report 'Montserrat' as
        // its only family.
        const int id = QFontDatabase::addApplicationFont(path);
        QVERIFY2(id >= 0, qPrintable(path));
        QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{"Montserrat"});
    }
    QFontDatabase db;
    QVERIFY(db.families().contains("Montserrat"));
    // Styles are compared as a sorted list with no duplicates: the eleven entries give ten
    // distinct style names, because the two 'Regular' entries count as one.
    QStringList styles = db.styles("Montserrat");
    styles.sort();
    QStringList expectedStyles;
    for (const Face& face : faces)
        if (!expectedStyles.contains(face.style))
            expectedStyles << face.style;
    expectedStyles.sort();
    QCOMPARE(styles, expectedStyles);
    // Runs over all eleven entries, so the repeated regular entry checks Regular's weight and
    // slant twice.
    for (const Face& face : faces) {
        QCOMPARE(db.weight("Montserrat", face.style), face.weight);
        QCOMPARE(db.italic("Montserrat", face.style), face.italic);
    }
}

void TestResources::styleSheetHasItsFourRules()
{
    QFile file(":/style/light_style.qss");
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString sheet = QString::fromUtf8(file.readAll());
    QStringList rules;
    // Group 1 captures a selector and group 2 its body between braces. A body that held a nested
    // '}' would be cut short.
    QRegularExpressionMatchIterator it =
        QRegularExpression("([^{}]+)\\{([^}]*)\\}").globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QStringList properties;
        // Declarations are split on ';' and their whitespace is collapsed, and empty ones such as
        // a trailing ';' are dropped, so the file's layout does not affect the result.
        for (const QString& declaration : m.captured(2).split(';', Qt::SkipEmptyParts)) {
            const QString d = declaration.simplified();
            if (!d.isEmpty())
                properties << d;
        }
        // Each rule is rebuilt in one normal form, 'selector { a; b }', matching the strings
        // expected below.
        rules << m.captured(1).trimmed() + " { " + properties.join("; ") + " }";
    }
    const QStringList expected{
        "QLabel { border-radius: 5px; border-color: #eff2f5; border-width: 2px; "
        "border-style: solid }",
        "QPushButton#pushButtonConnect { background: #9ab856; border-radius: 3px }",
        "QProgressBar { border-radius: 3px; border-color: #e3e5e6; border-width: 0.6px; "
        "border-style: solid; padding-top: -5px }",
        "QPushButton#pushButtonDisconnect { background: #FB1B43; border-radius: 3px }",
    };
    // A list comparison, so the four rules must also appear in this order.
    QCOMPARE(rules, expected);
}

void TestResources::keyTableIsComplete()
{
    QSet<QString> seen;
    for (const Message& m : table) {
        // A message is identified by its context and key together, so the same key may appear in
        // two contexts.
        const QString id = m.context + " / " + m.key;
        QVERIFY2(!seen.contains(id), qPrintable("duplicate " + id));
        seen.insert(id);
        QVERIFY2(!m.context.isEmpty() && !m.key.isEmpty(), qPrintable(id));
        // A row's texts must be all empty or all filled. A row with English text but an empty text
        // in another language fails here.
        for (const QString& lang : languages)
            QVERIFY2(m.texts[lang].isEmpty() == m.texts["eng"].isEmpty(),
                     qPrintable(id + " has no " + lang + " text"));
    }
}

// A message nobody asks for is dead weight translators keep up; one asked for but missing shows
// its key to the user. Both are caught here, context by context.
void TestResources::everyMessageIsAskedForAndEveryOneAskedForIsThere()
{
    const QSet<QString> asked = messagesAskedFor();
    // An empty set from a failed lupdate run, or a scan that found too few messages, fails here
    // instead of making every table row look unused.
    QVERIFY2(asked.size() > 100, "lupdate found too little in the sources");
    QSet<QString> inTable;
    for (const Message& m : table)
        inTable.insert(messageId(m.context, m.key));
    QStringList missing = (asked - inTable).values();
    QStringList unused = (inTable - asked).values();
    // Sorted, so a failure lists the ids in a stable order.
    missing.sort();
    unused.sort();
    QCOMPARE(missing, QStringList());
    QCOMPARE(unused, QStringList());
}

void TestResources::translationsKeepPlaceholders()
{
    // Compared as sets against English. '%1 of %2' in English and '%2 de %1' in another language
    // pass, but a dropped or added marker fails.
    for (const Message& m : table)
        for (const QString& lang : languages)
            QVERIFY2(placeholders(m.texts[lang]) == placeholders(m.texts["eng"]),
                     qPrintable(m.context + " / " + m.key + " in " + lang));
}

void TestResources::serverWordMarksOnlyTheAllServersTitle()
{
    // The server tree indents a group title that contains the word "server" in its language, which
    // must pick "All servers" and never "Recommended".
    auto text = [this](const QString& context, const QString& key, const QString& lang) {
        // Returns the first row that matches both context and key. If none matches it returns a
        // null string, which the isEmpty check below rejects.
        for (const Message& m : table)
            if (m.context == context && m.key == key)
                return m.texts[lang];
        return QString();
    };
    for (const QString& lang : languages) {
        const QString word = text("VpnPointItemDelegate", "label.server", lang);
        QVERIFY(!word.isEmpty());
        // A plain, case-sensitive substring test: a word 'Server' would match 'Alle Server' but
        // not 'server'.
        QVERIFY2(text("Gui::ServerSelectionWidget", "label.all_servers", lang).contains(word),
                 qPrintable(lang));
        QVERIFY2(
            !text("Gui::ServerSelectionWidget", "label.recommended_servers", lang).contains(word),
            qPrintable(lang));
    }
}

void TestResources::translationAnswersEveryKey_data()
{
    QTest::addColumn<QString>("lang");
    for (const QString& lang : languages)
        QTest::newRow(qPrintable(lang)) << lang;
}

void TestResources::translationAnswersEveryKey()
{
    QFETCH(QString, lang);
    QTranslator translator;
    // By its resource path alone, as the language switch loads it.
    QVERIFY(translator.load(":/translations/" + lang));
    // A .qm file that loads but holds nothing would otherwise pass every null check below.
    QVERIFY(!translator.isEmpty());
    for (const Message& m : table) {
        const QString expected = m.texts[lang];
        const QString actual = translate(translator, m);
        if (expected.isEmpty()) {
            // A form text that its page always replaces: Qt reads an empty translation as none.
            QVERIFY(actual.isNull());
            continue;
        }
        // A null result means the row is missing from the compiled translation, as opposed to
        // being translated differently.
        QVERIFY2(!actual.isNull(), qPrintable("missing " + m.context + " / " + m.key));
        QCOMPARE(actual, expected);
    }
    // A message exists only in its own context.
    QVERIFY(translator.translate("QObject", "label.server").isNull());
    // An unknown key also gives null here; through QCoreApplication::translate, that null becomes
    // the key itself, as the last data row of installedTranslationTranslatesInItsContext checks.
    QVERIFY(translator.translate("QObject", "label.no_such_key").isNull());
}

void TestResources::textsALinuxUserReads_data()
{
    QTest::addColumn<QString>("lang");
    for (const QString& lang : languages)
        QTest::newRow(qPrintable(lang)) << lang;
}

void TestResources::textsALinuxUserReads()
{
    QFETCH(QString, lang);
    // Reads the current row's language through the captured lang. A missing row gives a null
    // string, so the isEmpty checks catch it.
    auto text = [this, &lang](const char* context, const char* key) {
        for (const Message& m : table)
            if (m.context == QLatin1String(context) && m.key == QLatin1String(key))
                return m.texts[lang];
        return QString();
    };
    // Autostart means the desktop session here.
    for (const char* key : {"label.run_on_windows_startup", "label.start_with_computer"}) {
        QVERIFY(!text("SettingsDialog", key).isEmpty());
        QVERIFY2(!text("SettingsDialog", key).contains("Windows"), key);
    }
    // The tray entry and the dialog it opens carry one name.
    QVERIFY(!text("MainWindow", "action.settings").isEmpty());
    // An exact comparison, so any difference in case or punctuation between the tray action and
    // the dialog title fails.
    QCOMPARE(text("SettingsDialog", "title.settings:"), text("MainWindow", "action.settings"));
    // Logging out and quitting read differently.
    QVERIFY(text("SettingsDialog", "action.exit") != text("MainWindow", "action.exit"));
    QVERIFY(!text("Gui::LoginWidget", "warning.enter_email").isEmpty());
    QVERIFY(!text("Gui::LoginWidget", "warning.enter_password").isEmpty());
    // The QObject title and the status page warning must read the same in every language.
    QCOMPARE(text("QObject", "title.using_killswitch"),
             text("Gui::StatusWidget", "warning.killswitch_triggered"));

    // A box's sentence ends with its stop; tray balloons and labels are no boxes.
    const QSet<QString> notInBoxes{"warning.vpn_connection_is_disabled",
                                   "warning.failed_to_disable_vpn_connection",
                                   "warning.vpn_connection_is_connected",
                                   "warning.could_not_connect_to_vpn",
                                   "warning.killswitch_triggered",
                                   "warning.network_blocked_lockdown",
                                   "warning.problems_with_vpn_server_connect_to_another_server",
                                   "warning.vpn_connection_was_reestablished",
                                   "warning.protocol_was_changed_due_the_quality_of_the_server"};
    // A key starting with 'warning.', 'body.' or 'message.' counts as a box text, unless it is
    // listed in notInBoxes.
    const QRegularExpression boxKey("^(warning|body|message)\\.");
    for (const Message& m : table) {
        const QString said = m.texts[lang];
        // The product's name comes from the build in every spelling; a text takes it as %1.
        QVERIFY2(!said.contains("korvane", Qt::CaseInsensitive) &&
                     !m.key.contains("korvane", Qt::CaseInsensitive),
                 qPrintable(m.key + ": " + said));
        if (!m.key.contains(boxKey) || notInBoxes.contains(m.key))
            continue;
        // An empty or blank text gives a null QChar and fails. For example, 'Try again' fails,
        // while 'Try again.', 'Retry?' and 'Stop!' pass.
        const QChar last = said.trimmed().isEmpty() ? QChar() : said.trimmed().back();
        QVERIFY2(last == '.' || last == '?' || last == '!', qPrintable(m.key + ": " + said));
    }
}

void TestResources::englishTextsAreSpelledRight()
{
    // Each entry is matched as a case-sensitive substring. The last entry, two spaces, rejects a
    // doubled space anywhere in a text.
    const QStringList misspelled{"Apllication", "acthomatically", "premissions", "unavalible",
                                 "disconnet",   "programm",       "(или",        "Try to another",
                                 "Open VPN",    "Do you like to", "  "};
    // The Unicode Cyrillic block. Any such letter in an English text fails, which catches Russian
    // left in the English column.
    const QRegularExpression cyrillic("[\\x{0400}-\\x{04FF}]");
    for (const Message& m : table) {
        const QString eng = m.texts["eng"];
        for (const QString& wrong : misspelled)
            QVERIFY2(!eng.contains(wrong), qPrintable(m.key + ": " + eng));
        QVERIFY2(!eng.contains(cyrillic), qPrintable(m.key + ": " + eng));
    }
}

void TestResources::installedTranslationTranslatesInItsContext_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::newRow("eng connected") << "eng"
                                   << "QObject"
                                   << "label.connected"
                                   << "Connected";
    QTest::newRow("rus connected") << "rus"
                                   << "QObject"
                                   << "label.connected"
                                   << "Подключено";
    QTest::newRow("fra login") << "fra"
                               << "LoginWidget"
                               << "label.login"
                               << "Se connecter";
    QTest::newRow("ger all servers") << "ger"
                                     << "Gui::ServerSelectionWidget"
                                     << "label.all_servers"
                                     << "Alle Server";
    QTest::newRow("spa tray exit") << "spa"
                                   << "MainWindow"
                                   << "action.exit"
                                   << "Salir";
    // One key, two contexts, two texts.
    QTest::newRow("eng chain") << "eng"
                               << "korvane::ConnectionChain"
                               << "warning.connection_problems_check_internet_connection"
                               << "Connection failed. Check internet connection.";
    QTest::newRow("eng selector") << "eng"
                                  << "korvane::VpnServerSelector"
                                  << "warning.connection_problems_check_internet_connection"
                                  << "Connection failed. Check network connection.";
    // The German text holds %1, which the test fills with 'IKEv2' before the comparison.
    QTest::newRow("ger placeholder") << "ger"
                                     << "QObject"
                                     << "warning.can_not_connect_by_protocol"
                                     << "Verbindung über das Protokoll IKEv2 nicht möglich.";
    // No translation holds this key, so the lookup falls back to the source text, which here is
    // the key itself.
    QTest::newRow("rus unknown key shows itself") << "rus"
                                                  << "QObject"
                                                  << "label.no_such_key"
                                                  << "label.no_such_key";
}

void TestResources::installedTranslationTranslatesInItsContext()
{
    QFETCH(QString, lang);
    QFETCH(QString, context);
    QFETCH(QString, key);
    QFETCH(QString, text);
    QTranslator translator;
    QVERIFY(translator.load(":/translations/" + lang));
    // Installed for the whole application, so that QCoreApplication::translate finds it. It is
    // removed before QCOMPARE, because a failing comparison returns at once and the local
    // translator would otherwise stay installed after it is destroyed.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QString shown =
        QCoreApplication::translate(context.toUtf8().constData(), key.toUtf8().constData());
    // Only the first marker is filled: '... Protokoll %1 ...' becomes '... Protokoll IKEv2 ...'.
    if (shown.contains("%1"))
        shown = shown.arg("IKEv2");
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(shown, text);
}

// Creates the application object and runs the private slots of TestResources.
QTEST_MAIN(TestResources)
#include "test_resources.moc"
