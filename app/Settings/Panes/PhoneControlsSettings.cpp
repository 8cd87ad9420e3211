#include "Settings/Panes/PhoneControlsSettings.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "Controls/AppLauncher.h"
#include "Controls/DesktopEntry.h"
#include "Controls/ShortcutsRunner.h"

namespace tarnwick {

namespace P = PhoneControlsPresenter;

namespace {

constexpr int kAppRowHeight = 38;

QIcon appIcon(const AppLauncher::Entry& entry) {
    const auto e = DesktopEntry::read(entry.path, entry.id);
    if (!e || e->icon.empty()) return QIcon::fromTheme("application-x-executable");
    const QString name = qs(e->icon);
    return name.startsWith('/') ? QIcon(name) : QIcon::fromTheme(name, QIcon::fromTheme("application-x-executable"));
}

std::vector<std::filesystem::path> chooseDesktopEntries(QWidget* parent) {
    QString start;
    for (const auto& folder : DesktopEntry::applicationFolders()) {
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) {
            start = qs(folder.string());
            break;
        }
    }
    const QStringList files = QFileDialog::getOpenFileNames(parent, "Add Apps", start, "Applications (*.desktop)");
    std::vector<std::filesystem::path> out;
    for (const auto& f : files) out.emplace_back(f.toStdString());
    return out;
}

}  // namespace

PhoneControlsSettings::PhoneControlsSettings(AppLauncher& launcher, ShortcutsRunner& shortcuts, QWidget* parent)
    : QWidget(parent), launcher_(launcher), shortcuts_(shortcuts) {
    chooseApps = [this] { return chooseDesktopEntries(window()); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);

    appsSection_ = new SettingsSection;
    appsSection_->setHeader(P::kAppsHeader);
    layout->addWidget(appsSection_);
    // The list draws each app's icon and name itself, so that a screen
    // reader hears the name on the row; the Remove buttons stand beside it,
    // one a row, where the keyboard and assistive technology reach them (a
    // widget set into a list's row is reached by neither).
    auto* appsRow = new QWidget;
    auto* appsLayout = new QHBoxLayout(appsRow);
    appsLayout->setContentsMargins(0, 0, 0, 0);
    appsLayout->setSpacing(0);
    apps_ = new QListWidget;
    apps_->setAccessibleName(P::kAppsHeader);
    apps_->setDragDropMode(QAbstractItemView::InternalMove);
    apps_->setDefaultDropAction(Qt::MoveAction);
    apps_->setSelectionMode(QAbstractItemView::SingleSelection);
    apps_->setFrameShape(QFrame::NoFrame);
    apps_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    apps_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    apps_->setIconSize(QSize(22, 22));
    apps_->setSpacing(0);
    apps_->viewport()->setAutoFillBackground(false);
    appsLayout->addWidget(apps_, 1);
    removeColumn_ = new QWidget;
    auto* removeLayout = new QVBoxLayout(removeColumn_);
    removeLayout->setContentsMargins(0, 0, 0, 0);
    removeLayout->setSpacing(0);
    removeLayout->setAlignment(Qt::AlignTop);
    appsLayout->addWidget(removeColumn_);
    appsSection_->addRow(appsRow);
    add_ = new QPushButton(P::kAddApps);
    appsLabel_ = new SettingsRowLabel({}, P::kAppsSubtitle, paneSymbol("square.grid.2x2"));
    appsSection_->addLabelledRow(appsLabel_, add_);
    appsSection_->setFooter(P::kAppsFooter);
    QObject::connect(add_, &QPushButton::clicked, this, [this] { addChosenApps(); });
    // A drag has already moved the row on screen; the launcher takes the
    // same move and its change redraws the list.
    QObject::connect(apps_->model(), &QAbstractItemModel::rowsMoved, this,
                     [this](const QModelIndex&, int start, int end, const QModelIndex&, int row) {
                         std::set<std::size_t> from;
                         for (int i = start; i <= end; ++i) from.insert(static_cast<std::size_t>(i));
                         launcher_.move(from, static_cast<std::size_t>(row));
                     });
    // Queued: the list is rebuilt after the signal that changed it returns.
    QObject::connect(
        &launcher_, &AppLauncher::appsChanged, this, [this] { rebuildApps(); }, Qt::QueuedConnection);

    shortcutsSection_ = new SettingsSection;
    shortcutsSection_->setHeader(P::kShortcutsHeader);
    layout->addWidget(shortcutsSection_);
    // Whether the tool can run is fixed for the runner's life.
    refresh_ = new QPushButton(this);
    shortcutsLabel_ = new SettingsRowLabel({}, std::string(), paneSymbol("square.stack.3d.up"), this);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);
    progress_->setMaximumHeight(6);
    progress_->setTextVisible(false);
    progress_->hide();
    shortcutRows_ = new QWidget(this);
    auto* rowsLayout = new QVBoxLayout(shortcutRows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(10);
    if (shortcuts_.isAvailable()) {
        shortcutsSection_->addLabelledRow(shortcutsLabel_, refresh_);
        shortcutsSection_->addRow(progress_);
        shortcutsSection_->addRow(shortcutRows_);
    } else {
        shortcutsSection_->addRow(new SettingsRowLabel(P::kUnavailableTitle, P::kUnavailableSubtitle,
                                                       paneSymbol("exclamationmark.triangle")));
        for (QWidget* w : {static_cast<QWidget*>(shortcutsLabel_), static_cast<QWidget*>(refresh_),
                           static_cast<QWidget*>(progress_), shortcutRows_})
            w->hide();
    }
    // The library is listed only when asked for.
    QObject::connect(refresh_, &QPushButton::clicked, this, [this] { shortcuts_.refreshLibrary(); });
    QObject::connect(
        &shortcuts_, &ShortcutsRunner::changed, this, [this] { rebuildShortcuts(); }, Qt::QueuedConnection);

    rebuildApps();
    rebuildShortcuts();
}

P::View PhoneControlsSettings::view() const {
    std::vector<P::App> apps;
    for (const auto& e : launcher_.apps()) apps.push_back({e.id, e.name});
    P::ShortcutsInputs in{shortcuts_.isAvailable(), shortcuts_.exposed(), shortcuts_.library(),
                          shortcuts_.isLoadingLibrary(), shortcuts_.libraryError()};
    return P::present(apps, in);
}

QPushButton* PhoneControlsSettings::removeButton(int row) const {
    return row >= 0 && row < static_cast<int>(removes_.size()) ? removes_[static_cast<std::size_t>(row)] : nullptr;
}

void PhoneControlsSettings::rebuildApps() {
    const auto v = view();
    // A keyboard user who removed a row stays on the Remove now in its
    // place, or the last one, rather than losing the focus with the button.
    std::optional<std::size_t> focusedRemove;
    for (std::size_t i = 0; i < removes_.size(); ++i)
        if (removes_[i]->hasFocus()) focusedRemove = i;
    apps_->clear();
    // Queued after the click that changed the list, so no button is still in
    // its own signal here.
    for (QPushButton* b : removes_) delete b->parentWidget();
    removes_.clear();
    QWidget* previous = apps_;
    for (std::size_t i = 0; i < v.apps.size(); ++i) {
        const auto& entry = launcher_.apps()[i];
        auto* item = new QListWidgetItem(appIcon(entry), qs(v.apps[i].name), apps_);
        item->setSizeHint(QSize(0, kAppRowHeight));
        item->setData(Qt::UserRole, qs(v.apps[i].id));
        auto* cell = new QWidget;
        cell->setFixedHeight(kAppRowHeight);
        auto* h = new QHBoxLayout(cell);
        h->setContentsMargins(0, 0, 0, 0);
        auto* remove = new QPushButton(QIcon::fromTheme(qs(*paneSymbol("minus.circle"))), "Remove");
        remove->setFlat(true);
        remove->setAccessibleName(qs(v.apps[i].removeAccessibleName));
        const std::string id = v.apps[i].id;
        QObject::connect(remove, &QPushButton::clicked, this, [this, id] { launcher_.remove(id); });
        h->addWidget(remove);
        removeColumn_->layout()->addWidget(cell);
        // New widgets join the end of the window's tab order; each Remove
        // comes right after its list, in row order, before "Add Apps…".
        QWidget::setTabOrder(previous, remove);
        previous = remove;
        removes_.push_back(remove);
    }
    apps_->parentWidget()->setVisible(!v.apps.empty());
    apps_->setFixedHeight(static_cast<int>(v.apps.size()) * kAppRowHeight + 2);
    appsLabel_->setTitle(v.appsTitle);
    add_->setEnabled(v.addEnabled);
    if (focusedRemove) {
        if (!removes_.empty())
            removes_[std::min(*focusedRemove, removes_.size() - 1)]->setFocus(Qt::TabFocusReason);
        else
            add_->setFocus(Qt::TabFocusReason);
    }
}

void PhoneControlsSettings::addChosenApps() {
    for (const auto& path : chooseApps ? chooseApps() : std::vector<std::filesystem::path>{}) {
        // The launcher refuses a ninth app and one already listed.
        launcher_.add(path);
    }
}

void PhoneControlsSettings::rebuildShortcuts() {
    const auto v = view();
    if (!v.shortcutsAvailable) return;
    shortcutsLabel_->setTitle(v.shortcutsTitle);
    shortcutsLabel_->setSubtitle(v.shortcutsSubtitle);
    refresh_->setText(qs(v.refreshText));
    refresh_->setEnabled(v.refreshEnabled);
    progress_->setVisible(v.showsProgress);
    for (QCheckBox* t : toggles_) {
        // Out of the list now; deleted once the event that changed it is done.
        QWidget* row = t->parentWidget();
        shortcutRows_->layout()->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    toggles_.clear();
    for (const auto& s : v.shortcuts) {
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(new SettingsRowLabel(s.shortcut.name, s.shortcut.folder), 1);
        auto* toggle = new ToggleSwitch;
        toggle->setChecked(s.on);
        h->addWidget(toggle, 0, Qt::AlignRight | Qt::AlignVCenter);
        shortcutRows_->layout()->addWidget(row);
        const P::Shortcut shortcut = s.shortcut;
        QObject::connect(toggle, &QCheckBox::toggled, this,
                         [this, shortcut](bool on) { shortcuts_.setExposed(shortcut, on); });
        toggles_.push_back(toggle);
    }
    shortcutRows_->setVisible(!toggles_.empty());
    shortcutsSection_->setFooter(v.shortcutsFooter.value_or(""));
}

}  // namespace tarnwick
