// A window with one line edit, for driving a real X display: typing Return prints the text,
// saves a picture of the window (when a file is given) and ends the program.
//   line_edit_window <window title> [picture file]

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2)
        return 2;
    QWidget window;
    window.setWindowTitle(arguments.at(1));
    auto* input = new QLineEdit(&window);
    input->setObjectName(QStringLiteral("input"));
    input->setPlaceholderText(QStringLiteral("Type here"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(input);
    window.resize(320, 80);
    QObject::connect(input, &QLineEdit::returnPressed, [&]() {
        if (arguments.size() > 2)
            window.grab().save(arguments.at(2));
        std::printf("%s\n", input->text().toUtf8().constData());
        std::fflush(stdout);
        app.quit();
    });
    // Never outlives a test that forgot it.
    QTimer::singleShot(60000, &app, [&app]() { app.exit(3); });
    window.show();
    input->setFocus();
    return app.exec();
}
