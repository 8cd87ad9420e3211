// The panel's controls as widgets: they follow the theme without a rebuild,
// take taps where they should, keep their sizes, and a picture of them all,
// light and dark, under <build>/screenshots.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "MenuBar/PanelColor.h"
#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelRows.h"

namespace tarnwick {
namespace {

QPalette theme(bool dark) {
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(36, 36, 38) : QColor(246, 246, 246));
    p.setColor(QPalette::WindowText, dark ? QColor(236, 236, 236) : QColor(24, 24, 24));
    p.setColor(QPalette::Base, dark ? QColor(30, 30, 30) : QColor(255, 255, 255));
    p.setColor(QPalette::Highlight, QColor(10, 110, 230));
    return p;
}

// A host that paints the theme's window colour, so pictures show what a
// panel would.
struct Host : QWidget {
    explicit Host(bool dark) {
        setPalette(theme(dark));
        setAutoFillBackground(true);
    }
};

QImage grab(QWidget& w) {
    w.ensurePolished();
    if (w.layout()) w.layout()->activate();
    return w.grab().toImage();
}

bool blank(const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0) return false;
    return true;
}

TEST(PanelControls, ThemeChangeRecoloursWithoutRebuilding) {
    Host host(false);
    auto* chip = new PanelChip("Hot", "exclamationmark.triangle", PanelChip::Style::warning, &host);
    chip->resize(chip->sizeHint());
    const QImage light = grab(*chip);
    // The capsule's middle, left of the text, is the warning background.
    const QPoint probe(2, chip->height() / 2);
    EXPECT_EQ(light.pixelColor(probe).rgb(), PanelColor::resolve(false).warnBackground.rgb());
    host.setPalette(theme(true));
    const QImage dark = grab(*chip);
    EXPECT_EQ(dark.pixelColor(probe).rgb(), PanelColor::resolve(true).warnBackground.rgb());
    EXPECT_NE(light, dark);
}

TEST(PanelControls, SectionHeaderShowsItsTitleUpperCasedAndSaysItAsAHeading) {
    Host host(false);
    auto* header = new PanelSectionHeader("Keep awake", std::nullopt, &host);
    EXPECT_EQ(header->shownTitle(), "KEEP AWAKE");
    EXPECT_EQ(header->trailing(), std::nullopt);
    header->setTrailing(QString("2 h left"));
    EXPECT_EQ(header->trailing(), "2 h left");
    auto* title = header->findChild<PanelHeadingText*>();
    ASSERT_TRUE(title);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(title);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::Heading);
    EXPECT_EQ(a->text(QAccessible::Name), "Keep awake");
}

TEST(PanelControls, SparklineDrawsOnlyWithTwoValues) {
    Sparkline line({0.4});
    line.resize(80, 24);
    line.setAttribute(Qt::WA_TranslucentBackground);
    QImage img(line.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    line.render(&img, {}, {}, QWidget::DrawChildren);
    EXPECT_TRUE(blank(img));
    line.setValues({0, 2.0});
    img.fill(Qt::transparent);
    line.render(&img, {}, {}, QWidget::DrawChildren);
    EXPECT_FALSE(blank(img));
    // A value above 1 reaches the top: ink in the top rows at the right edge.
    bool topInked = false;
    for (int y = 0; y < 4; ++y) topInked |= qAlpha(img.pixel(78, y)) > 0;
    EXPECT_TRUE(topInked);
}

TEST(PanelControls, ChipStaysOnOneLineWhenNarrow) {
    Host host(false);
    auto* chip =
        new PanelChip("A rather long chip title that will not fit", "lock.open", PanelChip::Style::neutral, &host);
    const int oneLine = chip->sizeHint().height();
    chip->resize(60, oneLine);
    EXPECT_EQ(chip->sizeHint().height(), oneLine);
    EXPECT_EQ(chip->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_FALSE(blank(grab(*chip)));
}

TEST(PanelControls, DisabledProminentButtonFadesAndDoesNotScale) {
    Host host(false);
    auto* button = new PanelButton("Start", true, 30, &host);
    button->resize(120, 30);
    button->setEnabled(false);
    button->setDown(true);
    EXPECT_EQ(button->look().opacity, 0.45);
    EXPECT_EQ(button->look().scale, 1.0);
    button->setEnabled(true);
    EXPECT_EQ(button->look().scale, 0.96);
    host.setProperty(kReduceMotionProperty, true);
    EXPECT_EQ(button->look().scale, 1.0);
    EXPECT_EQ(button->targetScale(), 1.0);
}

TEST(PanelRows, ChipTakesATapAnywhereInItsShapeOnce) {
    Host host(false);
    int taps = 0;
    auto* chip = new DurationChip(
        "1h", "1 hour", false, [&taps] { ++taps; }, &host);
    chip->resize(90, 28);
    host.resize(100, 40);
    host.show();
    // Beside the text, near the right end but inside the rounded corners.
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(84, 14));
    EXPECT_EQ(taps, 1);
    // The very corner lies outside the rounded rectangle.
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(chip->accessibleName(), "Keep awake, 1 hour");
    const QImage off = grab(*chip);
    chip->setOn(true);
    EXPECT_TRUE(chip->model().showsCheckmark);
    EXPECT_EQ(grab(*chip).pixelColor(45, 3).rgb(), theme(false).color(QPalette::Highlight).rgb());
    EXPECT_NE(grab(*chip), off);
}

TEST(PanelRows, ToggleRowWarnsWithItsSymbolAndReportsOnlyTurns) {
    Host host(false);
    std::vector<bool> turns;
    auto* row = new ToggleRow(
        "laptopcomputer", "Lid closed", "Keeps awake with the lid closed", false, true,
        [&turns](bool on) { turns.push_back(on); }, &host);
    EXPECT_TRUE(row->warning());
    EXPECT_EQ(row->texts()->title()->tone(), PanelTone::primary);
    EXPECT_EQ(row->texts()->subtitle()->tone(), PanelTone::secondary);
    row->toggle()->click();
    EXPECT_EQ(turns, std::vector<bool>{true});
    EXPECT_EQ(row->toggle()->stateText(), "On");
    // Showing the model's value is not a turn.
    row->set("laptopcomputer", "Other text", false, false);
    EXPECT_EQ(turns, std::vector<bool>{true});
    EXPECT_FALSE(row->toggle()->isOn());
    EXPECT_FALSE(row->warning());
    EXPECT_EQ(row->toggle()->accessibleName(), "Lid closed");
}

TEST(PanelRows, ActionRowButtonKeepsItsNaturalWidth) {
    Host host(false);
    int pressed = 0;
    auto* shortRow = new ActionRow(
        "laptopcomputer", "Helper", "Needs a helper", "Go", [&pressed] { ++pressed; }, &host);
    auto* longRow = new ActionRow(
        "laptopcomputer", "Helper", "Needs a helper", "Set Up the Helper Once More Please", [] {}, &host);
    shortRow->resize(300, 50);
    longRow->resize(300, 50);
    grab(*shortRow);
    grab(*longRow);
    EXPECT_EQ(shortRow->button()->width(), 72);
    EXPECT_GT(longRow->button()->width(), 150);
    EXPECT_GE(longRow->button()->width(), longRow->button()->sizeHint().width());
    shortRow->button()->click();
    EXPECT_EQ(pressed, 1);
}

TEST(PanelControls, WrappingRowTextGrowsInHeight) {
    Host host(false);
    PanelRowText text("Title", "A subtitle long enough to need a second line in a narrow row of the panel", &host);
    EXPECT_TRUE(text.subtitle()->hasHeightForWidth());
    EXPECT_GT(text.subtitle()->heightForWidth(120), text.subtitle()->heightForWidth(2000));
}

void savePicture(QWidget& w, const QString& name) {
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    ASSERT_TRUE(grab(w).save(QString(TARNWICK_SCREENSHOT_DIR) + "/" + name));
}

TEST(PanelControls, PictureOfEveryControl) {
    for (bool dark : {false, true}) {
        Host host(dark);
        host.resize(320, 420);
        auto* col = new QVBoxLayout(&host);
        col->setContentsMargins(6, 6, 6, 6);
        col->addWidget(new PanelSectionHeader("Keep awake", QString("2 h left"), &host));
        auto* chips = new QHBoxLayout;
        chips->addWidget(new PanelChip("Unlocked", "lock.open", PanelChip::Style::neutral, &host));
        chips->addWidget(new PanelChip("Hot", "exclamationmark.triangle", PanelChip::Style::warning, &host));
        chips->addWidget(new KeyCap("⌃⌥⌘L", false, &host));
        chips->addStretch(1);
        col->addLayout(chips);
        auto* durations = new QHBoxLayout;
        durations->addWidget(new DurationChip("30m", "30 minutes", false, {}, &host));
        durations->addWidget(new DurationChip("1h", "1 hour", true, {}, &host));
        durations->addWidget(new DurationChip("∞", "indefinitely", false, {}, &host));
        col->addLayout(durations);
        auto* spark = new Sparkline({0.1, 0.3, 0.25, 0.8, 0.6, 0.9, 0.4}, &host);
        spark->setMinimumHeight(30);
        col->addWidget(spark);
        col->addWidget(new ToggleRow("laptopcomputer", "Keep awake with the lid closed",
                                     "Turns sleep fully off while keep awake runs. Mind the power.", true, true, {},
                                     &host));
        col->addWidget(new ActionRow("laptopcomputer", "Lid closed",
                                     "Needs a small helper, installed once with your admin password.", "Set Up…", {},
                                     &host));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(new PanelButton("Cancel", false, 30, &host));
        buttons->addWidget(new PanelButton("Start", true, 30, &host));
        col->addLayout(buttons);
        col->addStretch(1);
        savePicture(host, dark ? "panel-controls-dark.png" : "panel-controls-light.png");
    }
}

}  // namespace
}  // namespace tarnwick
