#include "linux/GSettingsNaturalScrolling.h"

#include <QStandardPaths>

namespace tarnwick {

GSettingsNaturalScrolling::GSettingsNaturalScrolling(QString program)
    : program_(program.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("gsettings")) : std::move(program)) {}

GSettingsNaturalScrolling::~GSettingsNaturalScrolling() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(1000);
    }
}

bool GSettingsNaturalScrolling::value() {
    if (program_.isEmpty() || (process_ && process_->state() != QProcess::NotRunning)) return value_;
    process_ = std::make_unique<QProcess>();
    QProcess* p = process_.get();
    p->setProgram(program_);
    p->setArguments({QStringLiteral("get"), QStringLiteral("org.gnome.desktop.peripherals.touchpad"),
                     QStringLiteral("natural-scroll")});
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(p, &QProcess::finished, p, [this, p](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) return;
        const QByteArray out = p->read(64).trimmed();
        if (out == "true") value_ = true;
        if (out == "false") value_ = false;
    });
    p->start(QIODevice::ReadOnly);
    return value_;
}

}  // namespace tarnwick
