#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>

/// Applies a style sheet file to the whole application and applies it again whenever the reload
/// key is pressed, so a style can be tuned while the program runs.
class StyleLoader : public QObject
{
    Q_OBJECT
public:
    /// Applies the file once and keeps watching the application's key presses for the key; the
    /// loader lives as long as the application object.
    static void attach(const QString& fileName, QKeySequence key);
    /// The compiled-in light style.
    static QString defaultStyleFile();

    StyleLoader(QObject* parent, const QString& fileName, const QKeySequence& key);

    /// Reads the file as UTF-8 and makes it the application's style sheet; an unreadable file
    /// changes nothing.
    void setAppStyleSheet();

protected:
    /// Consumes the reload key alone; every other event goes on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_fileName;
    QKeySequence m_key;
};
