#pragma once

#include <QApplication>

extern const char g_version_string[];
extern const char g_app_name[];
extern const char g_version_int[];
extern const char g_build_date[];

/// The program's QApplication: name, version, window icon and the two build properties.
class Application : public QApplication
{
    Q_OBJECT
public:
    /// argc must stay valid for the whole life of the object.
    Application(int& argc, char** argv);
};
