#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <mutex>

namespace korvane::test {

/// Takes every Qt message of this process while it lives (in place of the installed handler,
/// which it puts back when it goes). Category filters apply as usual: a debug line of a category
/// that is switched off never arrives here.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QVector<Line> lines() const;
    /// Lines of the given type whose text contains `text`.
    int count(QtMsgType type, const QString& text) const;
    /// Lines of any type whose text contains `text`.
    int count(const QString& text) const;
    /// Every line as "type category: text", for failure messages.
    QString dump() const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
    QtMessageHandler previous = nullptr;
    mutable std::mutex lock;
    QVector<Line> taken;
};

} // namespace korvane::test
