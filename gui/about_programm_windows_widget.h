#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class AboutProgrammWindowsWidget;
}

/// The About page on the settings dialog's second tab: logo, version line, localised build date,
/// the update-check button and the copyright line. It does not ask the service itself: the button
/// only emits checkNewVersionAppSignal(), and the dialog answers through the two boxes below.
class AboutProgrammWindowsWidget : public QWidget
{
    Q_OBJECT
public:
    explicit AboutProgrammWindowsWidget(QWidget* parent = nullptr);
    ~AboutProgrammWindowsWidget() override;

    /// Modal box: the running build is the latest one.
    void showYouHaveTheLatestVersion();
    /// Modal box: the latest version could not be learnt, so nothing is known about updates.
    void showVersionCheckFailed();
    /// Renews the composed texts (version, build date, copyright, box texts).
    void reTranslateUI();

signals:
    /// The user asked for an update check; the button stays disabled until the receivers return.
    void checkNewVersionAppSignal();

protected:
    void changeEvent(QEvent* event) override;

private:
    void onCheckUpdateClicked();

    std::unique_ptr<Ui::AboutProgrammWindowsWidget> ui;
    QString boxTitle;
    QString latestVersionText;
    QString checkFailedText;
};
