#include "Settings/LockScreenPane.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "Settings/AppSettings.h"
#include "Settings/SettingsForm.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QCheckBox* toggleRow(SettingsSection* section, QWidget* label, QWidget** row = nullptr) {
    auto* box = new ToggleSwitch;
    auto* r = section->addLabelledRow(label, box);
    if (row) *row = r;
    return box;
}

QLabel* secondaryLabel(const QString& text) {
    auto* label = new QLabel(text);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, secondaryColor(pal));
    label->setPalette(pal);
    return label;
}

void selectData(QComboBox* box, const QVariant& data) {
    QSignalBlocker block(box);
    box->setCurrentIndex(box->findData(data));
}

QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (auto* item : widgets) row->addWidget(item);
    return w;
}

// Puts the entries in a picker and selects `current`; an unchanged list is
// left as it is, so a redraw never closes a picker the user has open.
void setEntries(QComboBox* box, const std::vector<std::pair<QString, QString>>& entries, const QString& current) {
    QSignalBlocker block(box);
    bool same = box->count() == static_cast<int>(entries.size());
    for (int i = 0; same && i < box->count(); ++i)
        same = box->itemText(i) == entries[static_cast<std::size_t>(i)].first &&
               box->itemData(i).toString() == entries[static_cast<std::size_t>(i)].second;
    if (!same) {
        box->clear();
        for (const auto& [text, data] : entries) box->addItem(text, data);
    }
    box->setCurrentIndex(box->findData(current));
}

struct CachedThumbnail {
    std::int64_t mtimeNs = 0;
    qreal dpr = 1;
    QImage image;
};
// Filled from the workers that decode, read from any thread: under this mutex.
std::mutex thumbnailMutex;
std::map<std::filesystem::path, CachedThumbnail>& thumbnailCache() {
    static std::map<std::filesystem::path, CachedThumbnail> cache;
    return cache;
}
std::atomic<int> decodes = 0;

}  // namespace

// ---- ColorSwatch ------------------------------------------------------------

ColorSwatch::ColorSwatch(const LockBackgroundSwatch& swatch, QWidget* parent)
    : QAbstractButton(parent),
      id_(swatch.id),
      title_(swatch.title),
      color_(QColor::fromRgbF(static_cast<float>(swatch.red), static_cast<float>(swatch.green),
                              static_cast<float>(swatch.blue))) {
    setFixedSize(22, 22);
    setCursor(Qt::PointingHandCursor);
    setToolTip(q(title_));
    setSelected(false);
}

void ColorSwatch::setSelected(bool selected) {
    selected_ = selected;
    setAccessibleName(q(title_ + (selected ? ", selected" : "")));
    update();
}

void ColorSwatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, 22, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(r);
    const qreal width = selected_ ? 2 : 1;
    const QColor ring = selected_ ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
    p.setPen(QPen(ring, width));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.adjusted(width / 2, width / 2, -width / 2, -width / 2));
    if (selected_) {
        QPainterPath tick;
        tick.moveTo(7, 11.5);
        tick.lineTo(10, 14.5);
        tick.lineTo(15.5, 8);
        p.setPen(QPen(QColor(0, 0, 0, 204), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
    }
}

// ---- PhotoThumbnail ---------------------------------------------------------

QImage PhotoThumbnail::image(const std::filesystem::path& url, qreal dpr) {
    struct stat st {};
    // Only a regular file of bounded size is decoded; a FIFO or a device in
    // the folder could otherwise hold the page.
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
        const std::lock_guard lock(thumbnailMutex);
        thumbnailCache().erase(url);
        return {};
    }
    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    {
        const std::lock_guard lock(thumbnailMutex);
        auto& cache = thumbnailCache();
        if (auto it = cache.find(url); it != cache.end() && it->second.mtimeNs == mtime && it->second.dpr == dpr)
            return it->second.image;
    }
    ++decodes;
    QImageReader reader(q(url.string()));
    reader.setAutoTransform(true);
    QImage decoded;
    const QSize target = kSize * dpr;
    if (reader.canRead()) {
        QSize full = reader.size();
        if (full.isValid() && !full.isEmpty()) {
            // Decode straight at the size that fills the frame.
            reader.setScaledSize(full.scaled(target, Qt::KeepAspectRatioByExpanding));
        }
        decoded = reader.read();
    }
    QImage fitted;
    if (!decoded.isNull()) {
        QImage filled = decoded.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        fitted = filled.copy((filled.width() - target.width()) / 2, (filled.height() - target.height()) / 2,
                             target.width(), target.height());
        fitted.setDevicePixelRatio(dpr);
    }
    const std::lock_guard lock(thumbnailMutex);
    auto& cache = thumbnailCache();
    cache[url] = {mtime, dpr, fitted};
    if (cache.size() > 64) cache.erase(cache.begin());
    return fitted;
}

int PhotoThumbnail::decodeCount() {
    return decodes;
}

void PhotoThumbnail::clearCache() {
    const std::lock_guard lock(thumbnailMutex);
    thumbnailCache().clear();
}

PhotoThumbnail::PhotoThumbnail(std::filesystem::path url, QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize);
    QPointer<PhotoThumbnail> self(this);
    // Read and decoded on a worker: the placeholder shows until then.
    QThreadPool::globalInstance()->start([self, url = std::move(url), dpr = devicePixelRatioF()] {
        QImage decoded = image(url, dpr);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, decoded = std::move(decoded)] {
                if (!self) return;
                self->image_ = decoded;
                self->loading_ = false;
                self->update();
            },
            Qt::QueuedConnection);
    });
}

void PhotoThumbnail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, kSize.width(), kSize.height()), 8, 8);
    p.setClipPath(clip);
    if (!image_.isNull())
        p.drawImage(QRectF(0, 0, kSize.width(), kSize.height()), image_);
    else
        p.fillRect(rect(), QColor(0, 0, 0, 46));
    p.setClipping(false);
    QColor border = palette().color(QPalette::Mid);
    border.setAlphaF(0.5);
    p.setPen(QPen(border, 1));
    p.drawPath(clip.translated(0, 0));
}

// ---- Texts ------------------------------------------------------------------

std::string LockScreenPane::blurPercentText(double level) {
    return std::to_string(static_cast<long long>(std::round(level * 100))) + "%";
}

std::string LockScreenPane::lookFooter(BackgroundEffectKind kind) {
    switch (kind) {
        case BackgroundEffectKind::transparent:
            return "The desktop stays visible behind the lock screen.";
        case BackgroundEffectKind::blur:
            return "Frosts the desktop; 0% leaves it clear.";
        case BackgroundEffectKind::color:
            return "A solid colour hides everything on screen.";
        case BackgroundEffectKind::media:
            break;
    }
    return "An image or video of your own, or one of the macOS wallpapers. The file is copied into Tarnwick's support "
           "folder.";
}

std::string LockScreenPane::privacyFooter(const std::optional<std::filesystem::path>& folder) {
    const std::string path =
        folder ? folder->string() : "~/.local/share/" + std::string(kBundleIdentifier) + "/failed-attempts";
    return "Photos are kept on this Mac, in " + path +
           ". Older photos are deleted past the limit. Automatic camera means the built-in camera, or the system "
           "default when there is none; pick an external camera for a MacBook used closed.";
}

std::string LockScreenPane::unlockFooter(bool touchIDAvailable) {
    if (touchIDAvailable)
        return "A password or a 4- or 6-digit PIN; the recovery code from setup always works too. With the passcode "
               "field empty, press the Touch ID key (or tap Use Touch ID) and the fingerprint prompt opens straight "
               "away. macOS does not let an app read the sensor without that prompt.";
    return "A password or a 4- or 6-digit PIN; the recovery code from setup always works too. This Mac has no Touch "
           "ID sensor, or no fingerprint is enrolled in System Settings.";
}

// ---- LockScreenPane ---------------------------------------------------------

LockScreenPane::LockScreenPane(SettingsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm(this);
    layout->addWidget(form_);

    // 1. Unlocking.
    unlock_ = form_->addSection();
    passcode_ = secondaryLabel({});
    auto* change = new QPushButton("Change\u2026");
    connect(change, &QPushButton::clicked, this, [this] {
        if (model_.hostWindow) model_.hostWindow->close();
        if (model_.callbacks().onChangePasscode) model_.callbacks().onChangePasscode();
    });
    unlock_->addLabelledRow("Unlock with", hbox({passcode_, change}, 8));
    touchID_ = toggleRow(
        unlock_, new SettingsRowLabel("Touch ID", "Unlock with your fingerprint on this Mac.", "fingerprint-gui"));
    connect(touchID_, &QCheckBox::toggled, this, [this](bool on) { model_.setUseTouchID(on); });
    touchIDKey_ = new QComboBox;
    for (auto [title, key] : {std::pair{"Return", TouchIDTriggerKey::returnKey},
                              {"Tab", TouchIDTriggerKey::tab},
                              {"Esc", TouchIDTriggerKey::escape},
                              {"Space", TouchIDTriggerKey::space}})
        touchIDKey_->addItem(title, static_cast<int>(key));
    connect(touchIDKey_, &QComboBox::activated, this,
            [this](int i) { model_.setTouchIDKey(static_cast<TouchIDTriggerKey>(touchIDKey_->itemData(i).toInt())); });
    unlock_->addLabelledRow("Touch ID key", touchIDKey_);
    touchIDPrompt_ = toggleRow(unlock_, new QLabel("Open Touch ID automatically when locked"));
    connect(touchIDPrompt_, &QCheckBox::toggled, this, [this](bool on) { model_.setTouchIDPromptOnLock(on); });

    // 2. Title.
    auto* text = form_->addSection("Text", "Shown above the passcode. Leave empty for \u201CTarnwick\u201D.");
    title_ = new QLineEdit;
    title_->setPlaceholderText("Tarnwick");
    title_->setAlignment(Qt::AlignRight);
    title_->setMinimumWidth(220);
    // Each edit stores the trimmed title; the field shows what is stored once
    // editing ends, so blanks between words can still be typed.
    connect(title_, &QLineEdit::textEdited, this, [this](const QString& t) { model_.setLockTitle(t.toStdString()); });
    connect(title_, &QLineEdit::editingFinished, this, [this] { title_->setText(q(model_.lockTitle())); });
    text->addLabelledRow("Title", title_);

    // 3. Look.
    look_ = form_->addSection("Look");
    style_ = new QComboBox;
    for (auto [title, kind] : {std::pair{"Transparent", BackgroundEffectKind::transparent},
                               {"Blur", BackgroundEffectKind::blur},
                               {"Color", BackgroundEffectKind::color},
                               {"Image / Video", BackgroundEffectKind::media}})
        style_->addItem(title, static_cast<int>(kind));
    connect(style_, &QComboBox::activated, this, [this](int i) {
        model_.setBackgroundKind(static_cast<BackgroundEffectKind>(style_->itemData(i).toInt()));
    });
    look_->addLabelledRow("Style", style_);
    blur_ = new QSlider(Qt::Horizontal);
    blur_->setRange(0, 1000);
    blur_->setFixedWidth(180);
    blurPercent_ = secondaryLabel({});
    blurPercent_->setFixedWidth(40);
    blurPercent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont mono = blurPercent_->font();
    mono.setStyleHint(QFont::Monospace);
    blurPercent_->setFont(mono);
    connect(blur_, &QSlider::valueChanged, this, [this](int v) { model_.setBlurLevel(v / 1000.0); });
    blurRow_ = look_->addLabelledRow("Blur amount", hbox({blur_, blurPercent_}, 10));
    auto* swatchRow = new QWidget;
    auto* swatchLayout = new QHBoxLayout(swatchRow);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    swatchLayout->setSpacing(6);
    for (const auto& s : LockBackgroundSwatch::all()) {
        auto* swatch = new ColorSwatch(s, swatchRow);
        connect(swatch, &QAbstractButton::clicked, this, [this, id = s.id] { model_.setBackgroundColorID(id); });
        swatchLayout->addWidget(swatch);
        swatches_.push_back(swatch);
    }
    colorRow_ = look_->addLabelledRow("Color", swatchRow);
    mediaName_ = secondaryLabel({});
    mediaName_->setMaximumWidth(140);
    mediaName_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* choose = new QPushButton("Choose\u2026");
    connect(choose, &QPushButton::clicked, this, [this] { model_.openBackgroundMediaPanel(std::nullopt, false); });
    auto* wallpapers = new QPushButton("Apple Wallpapers\u2026");
    connect(wallpapers, &QPushButton::clicked, this, [this] { model_.chooseAppleWallpaper(); });
    clearMedia_ = new QPushButton("Clear");
    connect(clearMedia_, &QPushButton::clicked, this, [this] { model_.clearBackgroundMedia(); });
    mediaRow_ = look_->addLabelledRow("Image or video", hbox({mediaName_, choose, wallpapers, clearMedia_}, 8));
    auto* errorHolder = new QWidget;
    auto* errorLayout = new QHBoxLayout(errorHolder);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    auto* errorLabel = makeStatusLabel("", QColor(0xd7, 0x00, 0x15), "dialog-warning");
    mediaError_ = errorLabel->findChild<QLabel*>("statusText");
    errorLayout->addWidget(errorLabel);
    mediaErrorRow_ = look_->addRow(errorHolder);

    // 4. Appearance.
    auto* appearance = form_->addSection(
        "Appearance",
        "Auto picks light or dark controls from what is behind them. Over a transparent or blurred background "
        "Tarnwick reads the brightness of your desktop wallpaper.");
    appearance_ = new QComboBox;
    for (auto [title, mode] : {std::pair{"Auto", InputAppearanceMode::automatic},
                               {"Light", InputAppearanceMode::light},
                               {"Dark", InputAppearanceMode::dark}})
        appearance_->addItem(title, static_cast<int>(mode));
    connect(appearance_, &QComboBox::activated, this, [this](int i) {
        model_.setInputAppearance(static_cast<InputAppearanceMode>(appearance_->itemData(i).toInt()));
    });
    appearance->addLabelledRow("Controls", appearance_);
    liquidGlass_ = toggleRow(appearance, new QLabel("Liquid glass inputs"));
    connect(liquidGlass_, &QCheckBox::toggled, this, [this](bool on) { model_.setLiquidGlassInputs(on); });

    // 5. Displays.
    auto* displays = form_->addSection(
        "Displays",
        "Automatic uses the display under the pointer. While locked, click any display to move the passcode there.");
    display_ = new QComboBox;
    display_->setMinimumWidth(200);
    connect(display_, &QComboBox::activated, this,
            [this](int i) { model_.setUnlockDisplayChoice(display_->itemData(i).toString().toStdString()); });
    displays->addLabelledRow("Show passcode on", display_);

    // 6. Privacy.
    privacy_ = form_->addSection("Privacy");
    capture_ = toggleRow(privacy_, new SettingsRowLabel("Take a photo after a wrong passcode",
                                                        "Saved on this Mac and sent to your iPhone."));
    connect(capture_, &QCheckBox::toggled, this, [this](bool on) { model_.setCapturePhotoOnFailure(on); });
    // A spin box is the count and its stepper in one.
    photoLimit_ = new QSpinBox;
    photoLimit_->setRange(1, 100);
    photoLimit_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    photoLimit_->setAccessibleName("Photos to keep");
    connect(photoLimit_, &QSpinBox::valueChanged, this, [this](int v) { model_.setMaxFailedAttemptPhotos(v); });
    photoLimitRow_ = privacy_->addLabelledRow("Photos to keep", photoLimit_);
    camera_ = new QComboBox;
    camera_->setMinimumWidth(200);
    connect(camera_, &QComboBox::activated, this,
            [this](int i) { model_.setFailedAttemptCameraChoice(camera_->itemData(i).toString().toStdString()); });
    privacy_->addLabelledRow("Camera", camera_);
    photos_ = new QWidget;
    auto* photosColumn = new QVBoxLayout(photos_);
    photosColumn->setContentsMargins(0, 4, 0, 4);
    photosColumn->setSpacing(10);
    privacy_->addRow(photos_);
    clipboard_ = toggleRow(privacy_, new SettingsRowLabel("Clear the clipboard when locking",
                                                          "Whatever you copied is gone after the Mac locks. Nothing "
                                                          "is restored."));
    connect(clipboard_, &QCheckBox::toggled, this, [this](bool on) { model_.setClearClipboardOnLock(on); });

    connect(&model_, &SettingsModel::changed, this, [this] { reload(); });
    reload();
}

void LockScreenPane::reload() {
    auto& settings = model_.settings();
    const bool available = model_.touchIDAvailable();
    const bool touchIDRules = settings.useTouchID() && available;
    unlock_->setFooter(unlockFooter(available));
    passcode_->setText(q(model_.passcodeDescription()));
    {
        QSignalBlocker a(touchID_), b(touchIDPrompt_), c(capture_), d(clipboard_), e(liquidGlass_), f(blur_),
            g(photoLimit_);
        touchID_->setChecked(model_.useTouchID());
        touchID_->setEnabled(available);
        touchIDPrompt_->setChecked(model_.touchIDPromptOnLock());
        touchIDPrompt_->setEnabled(touchIDRules);
        capture_->setChecked(model_.capturePhotoOnFailure());
        clipboard_->setChecked(model_.clearClipboardOnLock());
        liquidGlass_->setChecked(model_.liquidGlassInputs());
        if (!blur_->isSliderDown()) blur_->setValue(static_cast<int>(std::lround(model_.blurLevel() * 1000)));
        photoLimit_->setValue(static_cast<int>(model_.maxFailedAttemptPhotos()));
    }
    selectData(touchIDKey_, static_cast<int>(model_.touchIDKey()));
    touchIDKey_->setEnabled(touchIDRules);
    if (!title_->hasFocus()) title_->setText(q(model_.lockTitle()));

    // The look follows the stored kind.
    const auto kind = settings.backgroundEffectKind();
    selectData(style_, static_cast<int>(model_.backgroundKind()));
    blurRow_->setVisible(kind == BackgroundEffectKind::blur);
    colorRow_->setVisible(kind == BackgroundEffectKind::color);
    mediaRow_->setVisible(kind == BackgroundEffectKind::media);
    blurPercent_->setText(q(blurPercentText(settings.blurLevel())));
    const auto colorID = model_.backgroundColorID();
    for (auto* s : swatches_) s->setSelected(s->swatchID() == colorID);
    const bool hasMedia = model_.hasBackgroundMedia();
    const auto name = hasMedia ? settings.backgroundMediaDisplayName() : std::string("None");
    mediaName_->setText(mediaName_->fontMetrics().elidedText(q(name), Qt::ElideMiddle, 140));
    mediaName_->setToolTip(q(name));
    clearMedia_->setEnabled(hasMedia);
    const auto& error = model_.mediaImportError();
    mediaErrorRow_->setVisible(kind == BackgroundEffectKind::media && error.has_value());
    mediaError_->setText(error ? q(*error) : QString());
    look_->setFooter(lookFooter(kind));

    selectData(appearance_, static_cast<int>(model_.inputAppearance()));

    {
        std::vector<std::pair<QString, QString>> entries{{"Automatic", QString()}};
        const auto& connected = model_.displayNames();
        for (const auto& name : model_.displayChoices()) {
            const bool isConnected = std::find(connected.begin(), connected.end(), name) != connected.end();
            entries.emplace_back(q(isConnected ? name : name + " (not connected)"), q(name));
        }
        setEntries(display_, entries, q(model_.unlockDisplayChoice()));
    }

    const bool photosOn = settings.defaults().boolValue(AppSettings::captureKey).value_or(false);
    photoLimitRow_->setEnabled(photosOn);
    {
        std::vector<std::pair<QString, QString>> entries{{"Automatic", QString()}};
        for (const auto& c : model_.failedAttemptCameraChoices()) entries.emplace_back(q(c.name), q(c.id));
        setEntries(camera_, entries, q(model_.failedAttemptCameraChoice()));
    }
    camera_->setEnabled(photosOn);
    std::optional<std::filesystem::path> folder;
    if (auto& f = model_.environment().photoFolder) {
        try {
            folder = f();
        } catch (const std::exception&) {
        }
    }
    privacy_->setFooter(privacyFooter(folder));
    reloadPhotos();
}

std::vector<PhotoThumbnail*> LockScreenPane::thumbnails() const {
    // Not a meta-object type of its own: look among all widgets.
    std::vector<PhotoThumbnail*> out;
    for (auto* w : photos_->findChildren<QWidget*>())
        if (auto* t = dynamic_cast<PhotoThumbnail*>(w)) out.push_back(t);
    return out;
}

void LockScreenPane::reloadPhotos() {
    if (photosShown_ && shownPhotos_ == model_.recentPhotos()) return;
    photosShown_ = true;
    shownPhotos_ = model_.recentPhotos();
    auto* column = photos_->layout();
    // Rebuilt from the model's change signal, never from inside one of these
    // buttons' own clicks: they can go at once.
    while (auto* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(new QLabel("Recent photos"));
    headerRow->addStretch(1);
    auto* open = new QPushButton("Open Folder\u2026");
    connect(open, &QPushButton::clicked, this, [this] { model_.openFailedAttemptsFolder(); });
    headerRow->addWidget(open);
    column->addWidget(header);
    if (shownPhotos_.empty()) {
        auto* none = new QLabel("No photos captured yet");
        QPalette pal = none->palette();
        QColor tertiary = pal.color(QPalette::WindowText);
        tertiary.setAlphaF(0.4);
        pal.setColor(QPalette::WindowText, tertiary);
        none->setPalette(pal);
        column->addWidget(none);
        return;
    }
    auto* strip = new QWidget;
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(0, 0, 0, 0);
    stripRow->setSpacing(10);
    for (const auto& photo : shownPhotos_) {
        auto* button = new QPushButton(strip);
        button->setFlat(true);
        button->setFixedSize(PhotoThumbnail::kSize);
        button->setToolTip(q("Open " + photo.filename().string()));
        button->setStyleSheet("QPushButton { border: none; padding: 0; }");
        auto* thumb = new PhotoThumbnail(photo, button);
        thumb->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(button, &QPushButton::clicked, this, [this, photo] { model_.openPhoto(photo); });
        stripRow->addWidget(button);
    }
    stripRow->addStretch(1);
    column->addWidget(strip);
}

}  // namespace tarnwick
