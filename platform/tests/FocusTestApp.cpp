// A small window for the focus watcher's tests: a line edit, a password field
// and a button. Each line on standard input ("text", "password", "button")
// moves the focus; "ok" is printed once the focus is there.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("FocusProbe"));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QLineEdit(&window);
    auto* password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    auto* button = new QPushButton(QStringLiteral("Go"), &window);
    layout->addWidget(text);
    layout->addWidget(password);
    layout->addWidget(button);
    window.show();
    window.activateWindow();
    text->setFocus();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            QApplication::quit();
            return;
        }
        const QString what = QString::fromLatin1(line, int(n)).trimmed();
        QWidget* target = what == QLatin1String("password") ? static_cast<QWidget*>(password)
                          : what == QLatin1String("button") ? static_cast<QWidget*>(button)
                                                            : static_cast<QWidget*>(text);
        window.activateWindow();
        target->setFocus();
        std::printf("ok\n");
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
