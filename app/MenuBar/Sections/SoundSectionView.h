#pragma once
// The panel's "Mac" tab rows for the machine's sound and screens.
//
// SoundSectionView: the output device menu, the mute button, the volume
// slider and its percentage (or a note for an output without a volume). It
// shows what the system audio reports and redraws on its every change; the
// controls call it and show whatever it reports back.
//
// DisplaySectionView: one switch that dims every screen to black, following
// the dimmer also when something else (a key press, the phone) changed it.
//
// GUI thread only. The audio and the dimmer must outlive their views.

#include <QWidget>

#include "MenuBar/PanelControls.h"
#include "MenuBar/Sections/SoundPresenter.h"

class QMenu;
class QSlider;
class QToolButton;

namespace tarnwick {

class DisplayDimmer;
class SectionSymbol;
class SystemAudio;

// The square mute button: a speaker on fill2, or struck through on fill3.
class MuteButton : public PressableButton {
    Q_OBJECT
public:
    explicit MuteButton(QWidget* parent = nullptr);
    void setMuted(bool muted);
    bool muted() const { return muted_; }
    QString symbol() const;
    QSize sizeHint() const override { return {26, 24}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;

private:
    bool muted_ = false;
};

class SoundSectionView : public QWidget {
    Q_OBJECT
public:
    explicit SoundSectionView(SystemAudio& audio, QWidget* parent = nullptr);

    void refresh();
    SoundSnapshot snapshot() const;

    // For tests.
    QToolButton* deviceButton() const { return device_; }
    QMenu* deviceMenu() const { return menu_; }
    MuteButton* muteButton() const { return mute_; }
    QSlider* slider() const { return slider_; }
    PanelText* volumeText() const { return volumeText_; }
    PanelText* fixedVolumeNote() const { return note_; }
    // The full label the menu button elides in the middle.
    QString deviceLabel() const { return deviceLabel_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideDeviceLabel();

    SystemAudio& audio_;
    QToolButton* device_ = nullptr;
    QMenu* menu_ = nullptr;
    MuteButton* mute_ = nullptr;
    QSlider* slider_ = nullptr;
    PanelText* volumeText_ = nullptr;
    PanelText* note_ = nullptr;
    QString deviceLabel_;
};

class DisplaySectionView : public QWidget {
    Q_OBJECT
public:
    explicit DisplaySectionView(DisplayDimmer& dimmer, QWidget* parent = nullptr);

    void refresh();
    SectionSymbol* symbol() const { return symbol_; }
    PanelRowText* texts() const { return texts_; }
    PanelSwitch* toggle() const { return switch_; }

private:
    DisplayDimmer& dimmer_;
    SectionSymbol* symbol_ = nullptr;
    PanelRowText* texts_ = nullptr;
    PanelSwitch* switch_ = nullptr;
};

}  // namespace tarnwick
