/*
 * Draws the menu-bar panel from the shared AppState and turns its clicks into calls on that state,
 * on Navigator or on the caller's actions. The constructor lays out the widgets with empty texts,
 * subscribes to state changes, then fills everything in once. After that, a change that touches
 * the rows runs both the row path and the text path, while engine, account and sign-in changes run
 * only the text path. Row building is put off while the panel is hidden, so the code that shows,
 * measures or lists the rows has to bring them up to date first.
 */
#include "desktop/macos/MenuBarView.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/macos/core/Health.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Brand.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// One volume: name and detail on the left, upload state on the right.
class VolumeRow : public QAbstractButton {
 public:
  // The button's own text is not painted, because paintEvent draws only the fill and the focus
  // ring. The child labels show the words, and the text set here still names the row for
  // accessibility.
  VolumeRow(bool first, const QString& name, const QString& detail, const QString& upload, const QString& uploadTip,
            const QColor& uploadColor, QWidget* parent)
      : QAbstractButton(parent), first_(first) {
    setText(displayText(name));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* n = (new ElidedLabel(name, 14, QFont::DemiBold, Theme::dBright))->giveWay();
    n->setObjectName(QStringLiteral("name"));
    auto* d = (new ElidedLabel(detail, 12, QFont::Normal, Theme::dText))->giveWay();
    d->setObjectName(QStringLiteral("detail"));
    texts->addWidget(n);
    texts->addWidget(d);
    auto* u = new ElidedLabel(upload, 12, QFont::DemiBold, Theme::dText);
    u->setObjectName(QStringLiteral("upload"));
    u->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setLabelColor(u, uploadColor);
    // The upload state keeps the width it needs (up to half the row); the
    // name and detail take the rest and end in "…" when they do not fit.
    u->setMaximumWidth(170);
    // Stretch 1 against 0 gives spare width to the name and detail, and the upload state gets none
    // of it.
    row->addLayout(texts, 1);
    row->addWidget(u, 0);
    // The labels let the clicks through to the row, so the row carries the
    // whole texts: names cut alike are told apart by it.
    setToolTip(displayText(name) + QLatin1Char('\n') + displayText(detail) + QLatin1Char('\n') + displayText(uploadTip));
    for (QLabel* l : {n, d, u}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The vertical size policy is Fixed, so this height is the one the row gets, however tall the
  // list is.
  QSize sizeHint() const override { return layout()->sizeHint(); }
  bool first() const { return first_; }

 protected:
  // Only the first row has a filled background; the others let the panel show through and paint
  // nothing unless they have the focus ring. The ring is drawn after the fill, which would
  // otherwise cover it.
  void paintEvent(QPaintEvent*) override {
    const bool ring = showsFocusRing(this);
    if (!first_ && !ring) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (first_) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), 10, 10);
      p.fillPath(path, qcolor(Theme::dPanel));
    }
    if (ring) paintFocusRing(p, QRectF(rect()), 10);
  }

 private:
  bool first_;
};

// The volume list: as tall as its rows, scrolling inside the panel when the
// panel is given less (many volumes on a short screen).
class VolumeList : public QScrollArea {
 public:
  explicit VolumeList(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("volumeList"));
    setFrameShape(QFrame::NoFrame);
    // The inner widget follows the viewport's width, so the rows stretch across it and no
    // horizontal scrolling is needed.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setWidget(new QWidget);
    // This has to come after setWidget, which turns the inner widget's background filling on.
    widget()->setAutoFillBackground(false);  // the panel's own colour shows through
  }
  // QScrollArea limits its own hint to a modest size, so a long list would scroll even with room
  // to spare. Reporting the content's full height lets the panel grow to fit every row.
  QSize sizeHint() const override {
    const QSize s = widget()->sizeHint();
    return {s.width(), std::max(0, s.height())};
  }
  // Room for about one row; the rest scrolls.
  QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 64)}; }
};

}  // namespace

// The first test that matches wins, so the order is the rule: doubts about the engine and the data
// come before any verdict on the volumes. An empty list is caught before allSynced, so having no
// volumes reads "No volumes yet" and not "Protected".
QString MenuBarView::statusText(const AppState& st) {
  if (!st.engineKnown()) return QStringLiteral("Engine status unknown");
  if (!st.engineRunning()) return QStringLiteral("Engine stopped");
  // A stale note outranks the verdicts below it, so old figures are not presented as current
  // protection.
  if (const QString note = st.volumesStaleNote(); !note.isEmpty()) return note;
  if (st.unavailable(AppState::List::volumes)) return QStringLiteral("Couldn't load your volumes");
  if (!st.loaded(AppState::List::volumes)) return QStringLiteral("Status unknown");
  if (st.volumes().empty()) return QStringLiteral("No volumes yet");
  if (st.allSynced()) return QStringLiteral("Protected \u00b7 all data uploaded");
  const QString phrase = healthPhrase(st);
  // Uploading gets a text of its own; any other phrase is appended to "Not protected".
  if (phrase == QLatin1String("uploading")) return QStringLiteral("Uploading\u2026");
  return QStringLiteral("Not protected \u00b7 ") + phrase;
}

// The mount is looked up by volume name, not by id, so two volumes with the same name would both
// read as mounted.
QString MenuBarView::detailLine(const AppState& st, const Json& volume) {
  const QString name = str(volume, "name");
  const bool mounted = st.mountOf(name).has_value();
  return str(volume, "presentation_type").toUpper() + QStringLiteral(" \u00b7 ") +
         (mounted ? QStringLiteral("mounted") : QStringLiteral("not mounted")) + QStringLiteral(" \u00b7 ") +
         gb(numReal(volume, "size_bytes"));
}

MenuBarView::MenuBarView(AppState& st, Actions actions, QWidget* parent)
    : QWidget(parent), st_(st), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("menuBarPanel"));
  setFixedWidth(380);
  installPlainToolTips();
  // openFolder and quit are called without a check, so they need a default here. activate and
  // openMain may stay empty and are tested at each click.
  if (!actions_.openFolder)
    actions_.openFolder = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  if (!actions_.quit) actions_.quit = [] { QCoreApplication::quit(); };

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->addWidget(new Brand(true, this));
  header->addStretch(1);
  header->addWidget(makeLabel(QStringLiteral("Running in background"), 11, QFont::Normal, Theme::dMuted));
  col->addLayout(header);

  // What the window says over its screens, said here too: the agent is
  // frozen or gone, the volumes could not be refreshed.
  notice_ = makeBand(QStringLiteral("trayNotice"), 12, QMargins(10, 8, 10, 8), Theme::dangerBg, Theme::dangerText, 8,
                     this);
  col->addWidget(notice_);

  auto* card = new RoundedFill(12, Theme::dPanel, this);
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(12, 12, 12, 12);
  cl->setSpacing(8);
  auto* sRow = new QHBoxLayout;
  sRow->setSpacing(8);
  statusDot_ = new Dot(qcolor(Theme::warnBright), 8, card);
  status_ = new ElidedLabel(QString(), 14, QFont::DemiBold, Theme::dBright);
  sRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
  sRow->addWidget(status_, 1);
  cl->addLayout(sRow);
  auto* cRow = new QHBoxLayout;
  // A long plan name gives way to the capacity.
  plan_ = (new ElidedLabel(QString(), 12, QFont::Normal, Theme::dText))->giveWay();
  capacity_ = new ElidedLabel(QString(), 12, QFont::Normal, Theme::dBright);
  capacity_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cRow->setSpacing(8);
  cRow->addWidget(plan_, 1);
  cRow->addWidget(capacity_);
  cl->addLayout(cRow);
  bar_ = new Bar(0, qcolor(Theme::dLine), qcolor(Theme::accent), 8, card);
  cl->addWidget(bar_);
  col->addWidget(card);

  col->addWidget(makeLabel(QStringLiteral("Volumes"), 12, QFont::Normal, Theme::dMuted));
  list_ = new VolumeList(this);
  rowsLayout_ = new QVBoxLayout(list_->widget());
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(12);
  // The list alone takes the column's stretch, so it absorbs spare height and is the part that
  // scrolls when height is short.
  col->addWidget(list_, 1);

  timeTravel_ = (new Button(QStringLiteral("Time travel"), PrimaryButtonStyle{44}, this))->wide();
  newVolume_ = (new Button(QStringLiteral("+ New volume"), SecondaryButtonStyle{44, true}, this))->wide();
  open_ = (new Button(QStringLiteral("Open Vornvale"), SecondaryButtonStyle{44, true}, this))->wide();
  col->addWidget(timeTravel_);
  col->addWidget(newVolume_);
  col->addWidget(open_);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(6);
  footerDot_ = new Dot(qcolor(Theme::warnBright), 8, this);
  footer_ = new ElidedLabel(QString(), 11, QFont::Normal, Theme::dText);
  versionLabel_ = new ElidedLabel(QStringLiteral("v") + AppState::appVersion(), 10, QFont::Normal, Theme::dMuted, true);
  quit_ = new QPushButton(QStringLiteral("Quit"), this);
  quit_->setFlat(true);
  quit_->setCursor(Qt::PointingHandCursor);
  quit_->setFont(themeFont(11));
  quit_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 2px solid transparent; border-radius: 4px;"
                                      " background: transparent; padding: 0 2px; }"
                                      " QPushButton:focus { border-color: %2; }")
                           .arg(qcolor(Theme::dMuted).name(), qcolor(Theme::accent).name()));
  footer->addWidget(footerDot_, 0, Qt::AlignVCenter);
  footer->addWidget(footer_);
  footer->addWidget(versionLabel_);
  footer->addStretch(1);
  footer->addWidget(quit_);
  quit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  col->addLayout(footer);

  connect(timeTravel_, &QPushButton::clicked, this, [this] {
    if (actions_.activate) actions_.activate();
    Navigator::instance().post(QVariantMap{{QStringLiteral("section"), QStringLiteral("timetravel")}});
  });
  connect(newVolume_, &QPushButton::clicked, this, [this] {
    if (actions_.activate) actions_.activate();
    // This setter announces the change even when the flag is already true, so a second click asks
    // again.
    st_.setShowNewVolume(true);
  });
  connect(open_, &QPushButton::clicked, this, [this] {
    if (actions_.activate) actions_.activate();
    if (actions_.openMain) actions_.openMain();
  });
  connect(quit_, &QPushButton::clicked, this, [this] { actions_.quit(); });

  using F = AppState::Field;
  // One event can run this more than once: a stall emits agentStalled and then loadErrors, giving
  // two runs. While the panel is hidden, the second run only sets the stale flag again. Passing
  // this as the receiver ends the subscription when the panel is destroyed.
  st_.onChange(this, {F::volumes, F::statuses, F::mounts, F::loadErrors, F::connected, F::agentStalled}, [this] {
    rowsChanged();
    refreshAll();
  });
  st_.onChange(this, {F::vm, F::account, F::auth, F::agentError}, [this] { refreshAll(); });
  // Subscribing reports nothing about the present state, so the first fill is done by hand. The
  // rows are built directly here, even though the panel is not visible yet.
  rebuildRows();
  refreshAll();
}

void MenuBarView::refreshAll() {
  const QString notice = st_.notice();
  notice_->setText(notice);
  notice_->setVisible(!notice.isEmpty());
  const bool running = st_.engineRunning();
  // The accent colour needs all three: every volume synced, the engine running and no stale volume
  // data. If one is missing, the dot shows the warning colour.
  statusDot_->setColor(st_.allSynced() && running && !st_.volumesAsOf() ? qcolor(Theme::accent) : qcolor(Theme::warnBright));
  // Only a current reply says the engine runs.
  const QString engine = !st_.engineKnown() ? QStringLiteral("Engine status unknown")
                         : running          ? QStringLiteral("Engine running \u00b7 ") + str(st_.vm(), "memory") +
                                       QStringLiteral(" RAM")
                                            : QStringLiteral("Engine stopped");
  status_->setFullText(statusText(st_));
  plan_->setFullText(st_.planName());
  const std::int64_t used = st_.allocatedBytes();
  const std::int64_t cap = st_.capacityBytes();
  capacity_->setFullText(st_.capacityLine(QStringLiteral(" of ")));
  // The guard avoids dividing by zero while no capacity is known, and the bar is then empty. For
  // example, 512 GB allocated of 2048 GB gives 0.25. A total above the capacity gives more than 1
  // and is passed on as it is.
  bar_->setFraction(cap >= 1 ? static_cast<double>(used) / static_cast<double>(cap) : 0.0);
  footerDot_->setColor(running ? qcolor(Extra::engineGreen) : qcolor(Theme::warnBright));
  footer_->setFullText(engine);
}

void MenuBarView::rowsChanged() {
  if (isVisible())
    rebuildRows();
  else
    rowsStale_ = true;
}

// The const cast lets const callers such as sizeHint build the overdue rows. It relies on the
// panel itself not being declared const.
void MenuBarView::ensureRows() const {
  if (rowsStale_) const_cast<MenuBarView*>(this)->rebuildRows();
}

// The reference is to the live vector, which the next rebuild clears while its buttons are
// scheduled for deletion, so callers should not keep the pointers.
const std::vector<QAbstractButton*>& MenuBarView::volumeRows() const {
  ensureRows();
  return rows_;
}

void MenuBarView::showEvent(QShowEvent* e) {
  ensureRows();
  QWidget::showEvent(e);
}

void MenuBarView::rebuildRows() {
  rowsStale_ = false;
  // Old rows go at once: left for deleteLater, they would be drawn under
  // the new ones until the event loop comes round.
  while (QLayoutItem* it = rowsLayout_->takeAt(0)) {
    // Taking an item out of the layout leaves its widget alive, and deleting the item does not
    // delete the widget either, so each is disposed of separately. With deleteLater, a row stays
    // valid if the rebuild happens while it is still handling an event.
    if (QWidget* w = it->widget()) {
      w->hide();  // gone at once, not at the next turn of the event loop
      w->deleteLater();
    }
    delete it;
  }
  rows_.clear();
  int i = 0;
  for (const Json& v : st_.volumes()) {
    const QString name = str(v, "name");
    const VolumeHealth health = volumeHealth(st_, v);
    const Label& up = health.label;
    // A state older than a failed refresh shows only when it is from; the
    // tooltip says why.
    const auto asOf = st_.statusAsOf(v);
    const bool synced = health.synced();
    // Synced is tested first, then the as-of moment, then the health label's own text. The tooltip
    // gets the label's text in all three cases.
    const QString upload = synced ? QStringLiteral("Synced") : asOf ? st_.asOf(*asOf) : up.text;
    // The panel is only the initial parent; adding the row to the layout moves it into the list's
    // inner widget.
    auto* row = new VolumeRow(i == 0, name, detailLine(st_, v), upload, up.text,
                              synced ? qcolor(Theme::accent) : qcolor(Theme::warnBright), this);
    connect(row, &QAbstractButton::clicked, this, [this, name] {
      // The mount is looked up at the click, not when the row is built, so the folder opened is
      // the current one. A click on an unmounted volume does nothing. The name is captured by
      // value because the volume list may be replaced while the row lives.
      if (auto path = st_.mountOf(name)) actions_.openFolder(*path);
    });
    rowsLayout_->addWidget(row);
    rows_.push_back(row);
    ++i;
  }
  // The scroll area does not pass on its content's size changes, so the panel's layout has to be
  // told that the list's hint has changed.
  list_->updateGeometry();
}

// The size may be asked for before the panel is shown, so overdue rows are built first; otherwise
// the height would fit the old list. The width has to match the fixed width set in the
// constructor.
QSize MenuBarView::sizeHint() const {
  ensureRows();
  return {380, QWidget::sizeHint().height()};
}

// This fill is the background seen through the scroll area and the unfilled rows, which paint none
// of their own.
void MenuBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qcolor(Theme::dBg));
}

}  // namespace vornvale
