#include "Setup/SetupWindowController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "Logging/AppLog.h"
#include "Setup/SegmentedControl.h"
#include "Views/PINInputView.h"

namespace tarnwick {
namespace {

constexpr int kWindowWidth = 420;
constexpr int kStackWidth = 340;
constexpr int kCardInset = 18;
constexpr int kStackInset = 22;
constexpr int kStackSpacing = 14;

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isDark(const QWidget* w) {
    return w->palette().color(QPalette::Window).lightness() < 128;
}

// The rounded card the controls sit on: a surface a little lighter than the
// window behind it, edged by a hairline in a faint separator colour.
class GlassPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDark(this);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 16, 16);
        p.fillPath(path, dark ? QColor(255, 255, 255, 14) : QColor(255, 255, 255, 190));
        // The separator colour (a tenth of the foreground) at 45 % opacity.
        p.setPen(QPen(dark ? QColor(255, 255, 255, 11) : QColor(0, 0, 0, 11), 0.5));
        p.drawPath(path);
    }
};

// The window itself: closing it only hides it, so the controller keeps it.
class SetupWindow : public QWidget {
public:
    SetupWindow()
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                               Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAttribute(Qt::WA_QuitOnClose, false);
    }
};

QLabel* makeLabel(QWidget* parent, const QString& text, int pixelSize, QFont::Weight weight) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void styleField(QLineEdit* field, const QString& placeholder) {
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    QFont font = field->font();
    font.setPixelSize(16);
    field->setFont(font);
    field->setFixedWidth(kStackWidth);
    field->setMinimumHeight(34);
    // Typed secrets must not leave the field through the clipboard or a drag.
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setDragEnabled(false);
}

QRect activeScreenArea() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1200, 800);
}

}  // namespace

SetupWindowController::SetupWindowController(PasswordStore& store, AppSettings& settings,
                                             std::function<void(const std::string&)> onSaved)
    : model_(store, settings), onSaved_(std::move(onSaved)), window_(std::make_unique<SetupWindow>()) {
    windowLayout_ = new QVBoxLayout(window_.get());
    windowLayout_->setContentsMargins(0, 0, 0, 0);
    windowLayout_->setSpacing(0);

    passwordField_ = new QLineEdit(window_.get());
    confirmField_ = new QLineEdit(window_.get());
    styleField(passwordField_, qs(PasswordSetupModel::kPasswordPlaceholder));
    styleField(confirmField_, qs(PasswordSetupModel::kConfirmPlaceholder));
    // Return in either field saves, as the window's default button would.
    connect(passwordField_, &QLineEdit::returnPressed, this, [this] { savePassword(); });
    connect(confirmField_, &QLineEdit::returnPressed, this, [this] { savePassword(); });

    statusLabel_ = new QLabel(window_.get());
    instructionLabel_ = new QLabel(window_.get());
    rebuild();
}

SetupWindowController::~SetupWindowController() = default;

void SetupWindowController::rebuild() {
    const QString title = QString::fromStdString(model_.title());
    window_->setWindowTitle(title);
    const int topEdge = window_->frameGeometry().top();

    // The widgets made once move from the old content, which is about to go,
    // to the window itself; each mode takes back the ones it shows.
    for (QWidget* kept : {static_cast<QWidget*>(passwordField_), static_cast<QWidget*>(confirmField_),
                          static_cast<QWidget*>(statusLabel_), static_cast<QWidget*>(instructionLabel_)}) {
        kept->hide();
        kept->setParent(window_.get());
    }

    auto* content = new QWidget(window_.get());
    content->setAutoFillBackground(true);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    auto* card = new GlassPanel(content);
    contentLayout->addWidget(card);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(kStackInset, kStackInset, kStackInset, kStackInset);
    cardLayout->setSizeConstraint(QLayout::SetMinimumSize);
    stack_ = new QWidget(card);
    stack_->setFixedWidth(kStackWidth);
    cardLayout->addWidget(stack_, 0, Qt::AlignHCenter | Qt::AlignTop);
    auto* column = new QVBoxLayout(stack_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kStackSpacing);

    const bool dark = isDark(window_.get());
    const QString primary = dark ? "rgb(236,236,236)" : "rgb(28,28,30)";
    const QString secondary = dark ? "rgba(236,236,236,140)" : "rgba(0,0,0,128)";

    auto* heading = makeLabel(stack_, title, 20, QFont::DemiBold);
    heading->setStyleSheet(QString("color: %1;").arg(primary));
    column->addWidget(heading, 0, Qt::AlignHCenter);

    std::vector<QString> titles;
    for (auto t : PasswordSetupModel::kSegmentTitles) titles.push_back(qs(t));
    segments_ = new SegmentedControl(titles, model_.styleIndex(), stack_);
    segments_->onChange = [this](int index) { styleChanged(index); };
    column->addWidget(segments_);

    // Restyled on every build; what it says stays until the model changes it.
    {
        QFont font = statusLabel_->font();
        font.setPixelSize(12);
        statusLabel_->setFont(font);
        statusLabel_->setAlignment(Qt::AlignCenter);
        statusLabel_->setWordWrap(true);
        statusLabel_->setFixedWidth(kStackWidth);
        statusLabel_->setStyleSheet(dark ? "color: rgb(255,69,58);" : "color: rgb(255,59,48);");
        const int line = statusLabel_->fontMetrics().lineSpacing();
        statusLabel_->setMinimumHeight(line);
        statusLabel_->setMaximumHeight(2 * line + 2);
    }

    if (model_.mode() == PasswordSetupModel::Mode::password) {
        // The keypad goes with the old content; nothing may reach it any more.
        pinView_ = nullptr;
        auto* intro = makeLabel(stack_, qs(PasswordSetupModel::kIntroText), 13, QFont::Normal);
        intro->setWordWrap(true);
        intro->setFixedWidth(kStackWidth);
        intro->setStyleSheet(QString("color: %1;").arg(secondary));
        column->addWidget(intro, 0, Qt::AlignHCenter);

        passwordField_->clear();
        confirmField_->clear();
        column->addWidget(passwordField_, 0, Qt::AlignHCenter);
        column->addWidget(confirmField_, 0, Qt::AlignHCenter);
        passwordField_->show();
        confirmField_->show();
        column->addWidget(statusLabel_, 0, Qt::AlignHCenter);
        statusLabel_->show();

        saveButton_ = new QPushButton(qs(PasswordSetupModel::kSaveButtonTitle), stack_);
        saveButton_->setFocusPolicy(Qt::NoFocus);
        saveButton_->setMinimumHeight(32);
        saveButton_->setMinimumWidth(140);
        QFont font = saveButton_->font();
        font.setPixelSize(14);
        saveButton_->setFont(font);
        connect(saveButton_, &QPushButton::clicked, this, [this] { savePassword(); });
        column->addWidget(saveButton_, 0, Qt::AlignHCenter);
        QWidget::setTabOrder(passwordField_, confirmField_);
        QWidget::setTabOrder(confirmField_, passwordField_);
    } else {
        saveButton_ = nullptr;
        passwordField_->clear();
        confirmField_->clear();
        column->addSpacing(20 - kStackSpacing);

        instructionLabel_->setText(QString::fromStdString(model_.instruction()));
        QFont font = instructionLabel_->font();
        font.setPixelSize(14);
        font.setWeight(QFont::Medium);
        instructionLabel_->setFont(font);
        instructionLabel_->setAlignment(Qt::AlignCenter);
        instructionLabel_->setStyleSheet(QString("color: %1;").arg(primary));
        column->addWidget(instructionLabel_, 0, Qt::AlignHCenter);
        instructionLabel_->show();

        PINInputView::Options options;
        options.length = model_.pinLength();
        // Dark keys and dots on a dark desktop theme would be all but invisible.
        options.usesLightContent = dark;
        options.glassEnabled = false;
        options.compact = false;
        // The keypad reports from inside its own key handler; the entry is
        // handled once that has returned, since handling it replaces the keypad.
        QPointer<SetupWindowController> self(this);
        options.onComplete = [self](const std::string& pin) {
            if (!self) return;
            QTimer::singleShot(0, self.data(), [self, pin] {
                if (self) self->handlePINEntry(pin);
            });
        };
        pinView_ = new PINInputView(std::move(options), stack_);
        column->addWidget(pinView_, 0, Qt::AlignHCenter);
        column->addWidget(statusLabel_, 0, Qt::AlignHCenter);
        statusLabel_->show();
    }
    showStatus();

    // The old content may be the sender of what brought us here.
    if (content_) {
        windowLayout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    windowLayout_->addWidget(content);
    content->show();

    fitToContent(topEdge);
    if (pinView_)
        pinView_->setFocus();
    else
        passwordField_->setFocus();
}

void SetupWindowController::showStatus() {
    statusLabel_->setText(QString::fromStdString(model_.status()));
}

void SetupWindowController::fitToContent(int topEdge) {
    auto* column = stack_->layout();
    column->activate();
    const int stackHeight =
        column->hasHeightForWidth() ? column->heightForWidth(kStackWidth) : column->sizeHint().height();
    const int height = static_cast<int>(std::ceil(stackHeight + 2.0 * (kCardInset + kStackInset)));
    const bool visible = window_->isVisible();
    window_->setFixedSize(kWindowWidth, height);
    // A visible window keeps its left and top edges: it grows or shrinks downwards.
    if (visible) window_->move(window_->frameGeometry().left(), topEdge);
}

void SetupWindowController::show() {
    const QRect area = activeScreenArea();
    const QSize size = window_->frameGeometry().size();
    window_->move(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2);
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (pinView_)
        pinView_->setFocus();
    else
        passwordField_->setFocus();
    const QRect frame = window_->frameGeometry();
    AppLog::write("setup window shown frame=(" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + ", " +
                  std::to_string(frame.width()) + ", " + std::to_string(frame.height()) + ")");
}

void SetupWindowController::close() {
    window_->close();
}

void SetupWindowController::styleChanged(int index) {
    model_.selectStyle(index);
    rebuild();
}

void SetupWindowController::savePassword() {
    if (model_.mode() != PasswordSetupModel::Mode::password) return;
    QByteArray password = passwordField_->text().toUtf8();
    QByteArray confirmation = confirmField_->text().toUtf8();
    const crypto::SecretBytes typed(std::span(reinterpret_cast<const std::uint8_t*>(password.constData()),
                                              static_cast<std::size_t>(password.size())));
    const crypto::SecretBytes again(std::span(reinterpret_cast<const std::uint8_t*>(confirmation.constData()),
                                              static_cast<std::size_t>(confirmation.size())));
    // The UTF-8 copies are ours to wipe; the fields' own text is cleared on a save.
    crypto::wipe(
        std::span(reinterpret_cast<std::uint8_t*>(password.data()), static_cast<std::size_t>(password.size())));
    crypto::wipe(
        std::span(reinterpret_cast<std::uint8_t*>(confirmation.data()), static_cast<std::size_t>(confirmation.size())));
    auto result = model_.savePassword(typed, again);
    if (result.outcome == PasswordSetupModel::Outcome::saved) {
        finishSave(std::move(result.recoveryCode));
        return;
    }
    showStatus();
    fitToContent(window_->frameGeometry().top());
}

void SetupWindowController::handlePINEntry(const std::string& pin) {
    if (model_.mode() != PasswordSetupModel::Mode::pin) return;
    const crypto::SecretBytes entered(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
    auto result = model_.enterPin(entered);
    switch (result.outcome) {
        case PasswordSetupModel::Outcome::saved:
            finishSave(std::move(result.recoveryCode));
            return;
        case PasswordSetupModel::Outcome::rebuild:
            rebuild();
            return;
        case PasswordSetupModel::Outcome::failed:
        case PasswordSetupModel::Outcome::refused:
            // The keypad keeps the full entry; empty it so another can be typed.
            if (pinView_) pinView_->setDigits({});
            showStatus();
            fitToContent(window_->frameGeometry().top());
            return;
    }
}

void SetupWindowController::finishSave(std::string code) {
    passwordField_->clear();
    confirmField_->clear();
    if (pinView_) pinView_->setDigits({});
    window_->close();
    // Last: the owner may replace this controller from inside its handler.
    auto onSaved = onSaved_;
    if (onSaved) onSaved(code);
}

SetupWindowFactory setupWindowFactory() {
    return [](PasswordStore& store, AppSettings& settings, std::function<void(const std::string&)> onSaved) {
        return std::unique_ptr<SetupWindowControlling>(
            std::make_unique<SetupWindowController>(store, settings, std::move(onSaved)));
    };
}

}  // namespace tarnwick
