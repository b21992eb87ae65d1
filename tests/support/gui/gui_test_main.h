#pragma once

#include "resources/gui_resources.h"

#include <QApplication>
#include <QString>
#include <QTranslator>
#include <QtTest>

namespace korvane::test {

/// Installs the program's compiled translation of the language (short code, e.g. "eng"), so
/// widgets show the texts a user reads. True when it loaded.
inline bool installProgramTranslation(QTranslator& translator, const QString& shortCode)
{
    korvane::initGuiResources();
    if (!translator.load(QStringLiteral(":/translations/") + shortCode))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

} // namespace korvane::test

/// main() of a widget test: the program's resources, a QApplication and the English texts.
#define KORVANE_GUI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        korvane::initGuiResources();                                                               \
        QApplication app(argc, argv);                                                              \
        QTranslator english;                                                                       \
        if (!korvane::test::installProgramTranslation(english, QStringLiteral("eng")))             \
            qFatal("The English translation could not be loaded");                                 \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
