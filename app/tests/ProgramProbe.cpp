// The program itself, with a report added once launching is done, for the
// tests that start it as its users do: the version its settings window shows,
// and, each time it changes, what the panel's phone section shows. Each goes
// to the log as a line that begins with "probe: ".

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "App/AppDelegate.h"
#include "App/AppServices.h"
#include "App/TarnwickMain.h"
#include "Logging/AppLog.h"
#include "MenuBar/Sections/PhonePresenter.h"
#include "Settings/SettingsWindowController.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
    TarnwickMain::afterLaunch = [](AppServices&, AppDelegate& delegate) {
        delegate.showMain(SettingsModel::Pane::general);
        if (auto* window = delegate.mainWindow()) AppLog::write("probe: version " + window->model().version());

        auto& companion = delegate.companion();
        auto shown = std::make_shared<std::string>();
        const auto report = [&companion, shown] {
            const CompanionStatus s = companion.companionStatus();
            const auto now = std::chrono::system_clock::now();
            std::string text = "not paired";
            if (s.isPaired())
                text = PhonePresenter::proximityText(s, now) + " | " + PhonePresenter::walkAwayStatus(s, now).text;
            if (text == *shown) return;
            *shown = text;
            AppLog::write("probe: phone section: " + text);
        };
        // The controller lives as long as the delegate, which outlives the run.
        companion.observe(report);
        report();
    };
    return TarnwickMain::main(argc, argv);
}
