#pragma once
// The "Pair iPhone" window: a fixed-width window that draws one screen of
// PairingContent at a time (already paired, the code, confirming, paired)
// in the colours of a light or dark theme. It only draws and reports the
// user's choices; PairingWindowController decides. GUI thread only.

#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Companion/PairingPresenter.h"
#include "Companion/QrCode.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnwick {

// The square with the QR code: white, rounded, the modules drawn without
// smoothing so that their edges stay hard at any scale.
class QrCodeView : public QWidget {
public:
    static constexpr int side = 184;
    explicit QrCodeView(const std::string& payload, QWidget* parent = nullptr);
    const std::string& payload() const { return payload_; }
    bool hasCode() const { return code_.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string payload_;
    std::optional<QrCode> code_;
};

class PairingWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 360;

    PairingWindow();

    std::function<void()> onPairDifferentPhone;
    std::function<void()> onShowNewCode;
    // Every close, by the close button, Done, Cancel or the owner's code.
    std::function<void()> onClosed;

    // The colours to draw with; the application's palette at first.
    void setTheme(const QPalette& theme);
    const QPalette& theme() const { return theme_; }

    void render(const PairingContent& content);
    const PairingContent& content() const { return content_; }
    void setCountdown(const SpokenText& countdown);

    // The parts tests read and press.
    QrCodeView* qrCode() const { return qr_; }
    QLabel* codeLabel() const { return code_; }
    QLabel* countdownLabel() const { return countdown_; }
    QLabel* titleLabel() const { return title_; }
    QPushButton* button(const QString& text) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildPage(const PairingContent& c);
    void applyStyles();

    QPalette theme_;
    bool followsApplication_ = true;
    PairingContent content_;
    SpokenText countdownText_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> page_;
    QrCodeView* qr_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* defaultButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace tarnwick
