// The login page over the real core and login controller, against the stand-in service.

#include "controllers/login_controller.h"
#include "login_widget.h"
#include "server_api.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/recording_view_manager.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

using namespace korvane::test;
using korvane::ServerApi;
using korvane::VpnManager;

namespace {

const QString DEMO_EMAIL = QString::fromLatin1(StandInService::DEMO_EMAIL);
const QString DEMO_PASSWORD = QString::fromLatin1(StandInService::DEMO_PASSWORD);

/// Catches what the page asks the desktop to open, in place of a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL handed to `open`, in order. The link test expects exactly one.
    QList<QUrl> opened;
public slots:
    // This must be a slot: QDesktopServices::setUrlHandler calls the handler by its method name
    // through the meta-object system, here `open`.
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

// The fixture is started once for the whole case. Before each test it is renewed and a new login
// controller and page are built over it, so no typed text or recorded call carries over between
// tests.
class TestLoginWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyFieldIsRefusedWithFocusOnIt_data();
    void emptyFieldIsRefusedWithFocusOnIt();
    void returnOrButtonSignsIn_data();
    void returnOrButtonSignsIn();
    void failureKeepsFieldsAndShowsTheServiceMessage();
    void secondSignInWhileOneRunsIsIgnored();
    void linkOpensTheOrderPage();
    void screenshots_data();
    void screenshots();

private:
    // Looks the field up by object name. A wrong name gives a null pointer and the test crashes on
    // its first use.
    QLineEdit* field(const char* name) const;
    int loginRequests() const;

    DesktopFixture fixture;
    std::unique_ptr<LoginController> controller;
    std::unique_ptr<Gui::LoginWidget> page;
};

void TestLoginWidget::initTestCase()
{
    QVERIFY2(fixture.start(), qPrintable(fixture.errorString()));
}

void TestLoginWidget::init()
{
    // Renewed before the controller and page are built, because both take references into the
    // fixture.
    QVERIFY(fixture.renew());
    controller = std::make_unique<LoginController>(*fixture.facade, fixture.viewManager);
    page = std::make_unique<Gui::LoginWidget>(*fixture.facade, *controller);
    // The page must be shown so that focus, key clicks and mouse clicks reach its widgets.
    QVERIFY(DesktopFixture::show(page.get()));
}

void TestLoginWidget::cleanup()
{
    // The page is reset before the controller because the page was built over a reference to it.
    page.reset();
    controller.reset();
    // After the page and controller are gone, release must report 0, or the test fails in cleanup.
    QCOMPARE(fixture.release(), 0);
}

QLineEdit* TestLoginWidget::field(const char* name) const
{
    return page->findChild<QLineEdit*>(QLatin1String(name));
}

int TestLoginWidget::loginRequests() const
{
    return fixture.service.requestedPaths().count(QStringLiteral("/login"));
}

void TestLoginWidget::emptyFieldIsRefusedWithFocusOnIt_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("focused");
    const QString email = QStringLiteral("Please enter your email.");
    const QString password = QStringLiteral("Please enter your password.");
    // The e-mail is checked before the password, so with both empty the e-mail warning is shown
    // and the focus goes to the e-mail field.
    QTest::newRow("both empty") << "eng"
                                << ""
                                << "" << email << "lineEditEmail";
    QTest::newRow("no e-mail") << "eng"
                               << ""
                               << "secret" << email << "lineEditEmail";
    QTest::newRow("no password") << "eng" << DEMO_EMAIL << "" << password << "lineEditPassword";
    // The warning speaks the interface language, whichever it is.
    QTest::newRow("no e-mail, Russian") << "rus"
                                        << ""
                                        << "secret"
                                        << "Введите, пожалуйста, e-mail."
                                        << "lineEditEmail";
    QTest::newRow("no password, German") << "ger" << DEMO_EMAIL << ""
                                         << "Bitte geben Sie Ihr Passwort ein."
                                         << "lineEditPassword";
    QTest::newRow("no password, French") << "fra" << DEMO_EMAIL << ""
                                         << "Veuillez saisir votre mot de passe."
                                         << "lineEditPassword";
}

void TestLoginWidget::emptyFieldIsRefusedWithFocusOnIt()
{
    QFETCH(QString, language);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, warning);
    QFETCH(QString, focused);
    // The translation stays loaded until this object leaves scope at the end of the row.
    const ScopedLanguage translation(language);
    QTest::keyClicks(field("lineEditEmail"), email);
    QTest::keyClicks(field("lineEditPassword"), password);
    // Focus elsewhere first, so that the page has to move it.
    page->findChild<QPushButton*>(QStringLiteral("pushButtonEnter"))->setFocus();
    QSignalSpy shown(page.get(), &Gui::AbstractContentPage::messageBoxShowed);

    // The answer is armed before the click, since the warning box is shown while the click is
    // being handled.
    fixture.boxes->answer(QStringLiteral("OK"));
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("pushButtonEnter")),
                      Qt::LeftButton);

    // Exactly one box is expected. Its title is the product name in every language, and only its
    // text is translated.
    QCOMPARE(fixture.boxes->boxes().size(), 1);
    QCOMPARE(fixture.boxes->boxes().first().title, QStringLiteral("KORVANE"));
    QCOMPARE(fixture.boxes->boxes().first().text, warning);
    QCOMPARE(shown.count(), 1);
    QVERIFY(page->focusWidget());
    QCOMPARE(page->focusWidget()->objectName(), focused);
    // An empty field stops the sign-in before any request reaches the service, and both fields
    // keep what was typed.
    QCOMPARE(loginRequests(), 0);
    QCOMPARE(field("lineEditEmail")->text(), email);
    QCOMPARE(field("lineEditPassword")->text(), password);
}

void TestLoginWidget::returnOrButtonSignsIn_data()
{
    QTest::addColumn<QString>("trigger");
    // All three triggers must lead to the same single sign-in.
    QTest::newRow("Return in the e-mail field") << "lineEditEmail";
    QTest::newRow("Return in the password field") << "lineEditPassword";
    QTest::newRow("login button") << "pushButtonEnter";
}

void TestLoginWidget::returnOrButtonSignsIn()
{
    QFETCH(QString, trigger);
    QTest::keyClicks(field("lineEditEmail"), DEMO_EMAIL);
    QTest::keyClicks(field("lineEditPassword"), DEMO_PASSWORD);
    QSignalSpy started(page.get(), &Gui::AbstractContentPage::aboutToStartWaiting);
    QSignalSpy stopped(page.get(), &Gui::AbstractContentPage::aboutToStopWaiting);

    if (trigger == QLatin1String("pushButtonEnter"))
        QTest::mouseClick(page->findChild<QPushButton*>(trigger), Qt::LeftButton);
    else
        QTest::keyClick(page->findChild<QLineEdit*>(trigger), Qt::Key_Return);

    // A successful sign-in sends one request and makes exactly one view call, goToStatus(true).
    // The waiting signals come in one start/stop pair, and both fields are emptied.
    QCOMPARE(loginRequests(), 1);
    QCOMPARE(fixture.viewManager.calls, QStringList{QStringLiteral("goToStatus(true)")});
    QCOMPARE(started.count(), 1);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(field("lineEditEmail")->text().isEmpty());
    QVERIFY(field("lineEditPassword")->text().isEmpty());
    QVERIFY(fixture.boxes->boxes().isEmpty());
}

void TestLoginWidget::failureKeepsFieldsAndShowsTheServiceMessage()
{
    // Leading spaces are typed on purpose, to show that the e-mail is neither trimmed before
    // sending nor in the field afterwards.
    QTest::keyClicks(field("lineEditEmail"), QStringLiteral("  ") + DEMO_EMAIL);
    QTest::keyClicks(field("lineEditPassword"), QStringLiteral("wrong"));
    QSignalSpy shown(page.get(), &Gui::AbstractContentPage::messageBoxShowed);

    fixture.boxes->answer(QStringLiteral("OK"));
    QTest::keyClick(field("lineEditPassword"), Qt::Key_Return);

    QCOMPARE(fixture.boxes->boxes().size(), 1);
    // The failure box is titled "Authorization", unlike the empty-field warnings, and carries the
    // service's own message.
    QCOMPARE(fixture.boxes->boxes().first().title, QStringLiteral("Authorization"));
    QCOMPARE(fixture.boxes->boxes().first().text, QStringLiteral("Wrong login or password."));
    QCOMPARE(shown.count(), 1);
    // Sent exactly as typed, spaces included.
    const QVector<QJsonObject> requests = fixture.service.requests();
    QCOMPARE(loginRequests(), 1);
    // Each recorded request keeps its body as a JSON string under "body". It is parsed again here,
    // and only the `/login` entries are checked.
    for (const QJsonObject& request : requests) {
        if (request.value(QLatin1String("path")).toString() == QLatin1String("/login")) {
            const QJsonObject body =
                QJsonDocument::fromJson(request.value(QLatin1String("body")).toString().toUtf8())
                    .object();
            QCOMPARE(body.value(QLatin1String("email")).toString(),
                     QStringLiteral("  ") + DEMO_EMAIL);
        }
    }
    QCOMPARE(field("lineEditEmail")->text(), QStringLiteral("  ") + DEMO_EMAIL);
    QCOMPARE(field("lineEditPassword")->text(), QStringLiteral("wrong"));
    // A failed sign-in must not move the view anywhere.
    QVERIFY(fixture.viewManager.calls.isEmpty());
}

void TestLoginWidget::secondSignInWhileOneRunsIsIgnored()
{
    // The reply comes late, so the sign-in waits in its event loop while Return is pressed again.
    QVERIFY(
        fixture.service.overrideReply(QStringLiteral("/login"), {{QStringLiteral("delay_ms"), 1500},
                                                                 {QStringLiteral("times"), 1}}));
    QTest::keyClicks(field("lineEditEmail"), DEMO_EMAIL);
    QTest::keyClicks(field("lineEditPassword"), DEMO_PASSWORD);
    bool pressedDuringSignIn = false;
    // This fires 300 ms in, well inside the delayed reply, because the sign-in started below keeps
    // the event loop running while it waits.
    QTimer::singleShot(300, this, [&] {
        pressedDuringSignIn = true;
        QTest::keyClick(field("lineEditPassword"), Qt::Key_Return);
        QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("pushButtonEnter")),
                          Qt::LeftButton);
    });

    QTest::keyClick(field("lineEditEmail"), Qt::Key_Return);

    // This proves the extra presses happened inside the first sign-in rather than after it.
    // Without it, the single request counted below would prove nothing.
    QVERIFY(pressedDuringSignIn);
    QCOMPARE(loginRequests(), 1);
    QCOMPARE(fixture.viewManager.calls, QStringList{QStringLiteral("goToStatus(true)")});
    QVERIFY(field("lineEditEmail")->text().isEmpty());
}

void TestLoginWidget::linkOpensTheOrderPage()
{
    UrlCatcher catcher;
    // Both schemes are caught, so whichever one the link uses, it lands in the catcher and no
    // browser opens.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    auto* link = page->findChild<QLabel*>(QStringLiteral("labelConnectWithUs"));
    QVERIFY(link);
    // The label must not open the link itself. The single open caught below therefore has to come
    // from the page's own handling.
    QVERIFY(!link->openExternalLinks());
    QSignalSpy windowChanged(page.get(), &Gui::AbstractContentPage::activeWindowChanged);

    // A click on the link's first letter.
    const QPoint firstLetter(link->contentsRect().left() + link->margin() + 4, link->height() / 2);
    QTest::mouseClick(link, Qt::LeftButton, {}, firstLetter);

    // The handlers are unset before any compare. A failing QCOMPARE returns at once, and the
    // catcher is a local that would otherwise stay registered after it is destroyed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // The order page is the service's site URL with "/order/" appended.
    const QUrl expected(fixture.service.siteUrl() + QStringLiteral("/order/"));
    QCOMPARE(catcher.opened, QList<QUrl>{expected});
    QCOMPARE(windowChanged.count(), 1);
    QVERIFY(link->text().contains(QStringLiteral("Get Access")));
    QVERIFY(link->text().contains(QStringLiteral("#70AF09")));

    // After a language change the link speaks the new language, in its second green.
    fixture.english.reset();
    ScopedLanguage russian(QStringLiteral("rus"));
    page->reTranslateUI();
    QVERIFY(link->text().contains(QStringLiteral("Получить доступ")));
    // The Russian text uses a different green, yet must still point at the same order URL.
    QVERIFY(link->text().contains(QStringLiteral("#78a219")));
    QVERIFY(link->text().contains(expected.toString()));
}

void TestLoginWidget::screenshots_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("heading");
    QTest::newRow("eng") << "eng"
                         << "Authorization";
    QTest::newRow("rus") << "rus"
                         << "Авторизация";
}

void TestLoginWidget::screenshots()
{
    QFETCH(QString, language);
    QFETCH(QString, heading);
    fixture.english.reset();
    ScopedLanguage translation(language);
    page->reTranslateUI();
    // The heading label has the object name "label" and must read the translated heading before
    // the screenshot is taken.
    QCOMPARE(page->findChild<QLabel*>(QStringLiteral("label"))->text(), heading);
    QTest::keyClicks(field("lineEditEmail"), DEMO_EMAIL);
    // saveScreenshot returns the file it wrote; an empty result means nothing was saved. Each
    // language gets its own file name.
    QVERIFY(!saveScreenshot(page.get(), QStringLiteral("login_widget_") + language).isEmpty());
}

QTEST_MAIN(TestLoginWidget)
#include "test_login_widget.moc"
