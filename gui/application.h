#pragma once

#include <QApplication>

/// The program's QApplication: name, version, window icon and the two build properties.
class Application : public QApplication
{
    Q_OBJECT
public:
    /// argc must stay valid for the whole life of the object.
    Application(int& argc, char** argv);
};
