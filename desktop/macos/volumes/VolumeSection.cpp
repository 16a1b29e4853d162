/*
 * Builds the card of one volume and keeps its texts, buttons and rows in step with the application
 * state. The constructor makes the widgets that live as long as the card, mostly without text.
 * redraw() then fills them from the volume record and from what the state holds about it, and runs
 * again on a new record, on a change of the watched state fields and when restore points arrive.
 * Restore points come through a callback that may answer late, so they are kept in members between
 * redraws and matched by volume id. The button handlers hand the current record to shared volume
 * functions or to the workspace.
 */
#include "desktop/macos/volumes/VolumeSection.hpp"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Health.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Pill.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/components/StatCell.hpp"
#include "desktop/macos/volumes/CompressionRow.hpp"
#include "desktop/macos/volumes/DedupLine.hpp"
#include "desktop/macos/volumes/IscsiCard.hpp"
#include "desktop/macos/volumes/ReclaimRow.hpp"
#include "desktop/macos/volumes/VolumeActions.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/volumes/WritebackLine.hpp"
#include "desktop/macos/volumes/WritebackRow.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// A rounded fill whose colour changes with what it holds.
class Tint : public QWidget {
 public:
  explicit Tint(QWidget* parent) : QWidget(parent) {}
  // The colour is an invalid QColor until redraw() sets it. That happens in the same call that
  // shows the box, so the first paint already has the right fill.
  void setColor(const QColor& c) {
    color_ = c;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(path, color_);
  }

 private:
  QColor color_;
};

}  // namespace

// Builds the widgets from top to bottom, wires the buttons, then subscribes to the state and draws
// once. Widget members that redraw() uses have no initial value in the class, so they must all be
// created before the subscription and the first redraw() at the end.
VolumeSection::VolumeSection(AppState& st, Json volume, QWidget* parent)
    : Card(false, parent), st_(st), volume_(std::move(volume)) {
  setObjectName(QStringLiteral("volumeSection"));
  QVBoxLayout* col = content();

  // Header: the name, whole (it wraps), beside the two states and Start;
  // the other actions on a line of their own below, at its end, so that
  // they never squeeze the name.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  title_ = makeLabel(QString(), 22, QFont::Bold, Theme::heading, false, this);
  title_->setObjectName(QStringLiteral("title"));
  title_->setWordWrap(true);
  title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  header->addWidget(title_, 1);
  offsite_ = new Pill(QString(), qcolor(Theme::okBg), qcolor(Theme::okText), this);
  header->addWidget(offsite_, 0, Qt::AlignTop);
  appliance_ = new Pill(QString(), qcolor(Theme::panel), qcolor(Theme::text), this);
  header->addWidget(appliance_, 0, Qt::AlignTop);
  // Shown only while the appliance state says it can be started; redraw() decides that each time.
  startButton_ = new Button(QStringLiteral("Start"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(startButton_, 0, Qt::AlignTop);
  col->addLayout(header);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  actions->addStretch(1);
  // Mount shares this line with Show in Finder and Unmount, but redraw() shows either the first or
  // the other two. Hidden widgets take no room in a layout, so the visible buttons close up at the
  // right end.
  mountButton_ = new Button(QStringLiteral("Mount"), SecondaryButtonStyle{36, false}, this);
  finderButton_ = new Button(QStringLiteral("Show in Finder"), SecondaryButtonStyle{36, false}, this);
  unmountButton_ = new Button(QStringLiteral("Unmount"), SecondaryButtonStyle{36, false}, this);
  auto* resizeButton = new Button(QStringLiteral("Resize"), SecondaryButtonStyle{36, false}, this);
  auto* travelButton = new Button(QStringLiteral("Time travel"), PrimaryButtonStyle{36}, this);
  for (QWidget* b : {static_cast<QWidget*>(mountButton_), static_cast<QWidget*>(finderButton_),
                     static_cast<QWidget*>(unmountButton_), static_cast<QWidget*>(resizeButton),
                     static_cast<QWidget*>(travelButton)})
    actions->addWidget(b);
  col->addLayout(actions);

  // Figures.
  auto* figs = new QHBoxLayout;
  figs->setSpacing(10);
  const QString captions[] = {QStringLiteral("Restore points"), QStringLiteral("Oldest point"),
                              QStringLiteral("Local cache"), QStringLiteral("Waiting to upload")};
  for (int i = 0; i < 4; ++i) {
    figures_[i] = new StatCell(captions[i], QString(), false, this);
    figs->addWidget(figures_[i]);
  }
  col->addLayout(figs);

  // The settings rows, then how the volume is served.
  wbLine_ = new WritebackLine(this);
  col->addWidget(wbLine_);
  dedup_ = new DedupLine(this);
  col->addWidget(dedup_);
  compression_ = new CompressionRow(st_, this);
  col->addWidget(compression_);
  wbRow_ = new WritebackRow(st_, this);
  col->addWidget(wbRow_);
  reclaim_ = new ReclaimRow(st_, this);
  col->addWidget(reclaim_);
  // An empty layout that holds the place of the iSCSI card. redraw() adds and removes that card as
  // the presentation type changes, and it lands between the reclaim row and the note whenever it
  // is made.
  presentation_ = new QVBoxLayout;
  presentation_->setSpacing(0);
  col->addLayout(presentation_);
  note_ = makeLabel(QString(), 13, QFont::Normal, Theme::text, false, this);
  note_->setWordWrap(true);
  col->addWidget(note_);

  // Folder line.
  auto* folderBox = new RoundedFill(10, Theme::panel, this);
  auto* fl = new QHBoxLayout(folderBox);
  fl->setContentsMargins(12, 12, 12, 12);
  folder_ = new ElidedLabel(QString(), 13, QFont::Normal, Theme::heading, true, folderBox);
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fl->addWidget(folder_, 1);
  auto* copyFolderButton = new Button(QStringLiteral("Copy"), SecondaryButtonStyle{30, false}, folderBox);
  fl->addWidget(copyFolderButton);
  col->addWidget(folderBox);

  // Key line.
  auto* keyBox = new Tint(this);
  // Kept in the class as a plain QWidget because Tint exists only in this source file. redraw()
  // casts it back, so whatever is stored here must be a Tint.
  keyBox_ = keyBox;
  auto* kl = new QHBoxLayout(keyBox);
  kl->setContentsMargins(12, 12, 12, 12);
  kl->setSpacing(10);
  auto* dot = new Dot(qcolor(Theme::ok), 10, keyBox);
  kl->addWidget(dot, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  keyTitle_ = makeLabel(QString(), 13, QFont::DemiBold, Theme::heading, false, keyBox);
  keyTitle_->setWordWrap(true);
  keyBody_ = makeLabel(QString(), 12, QFont::Normal, Theme::text, false, keyBox);
  keyBody_->setWordWrap(true);
  texts->addWidget(keyTitle_);
  texts->addWidget(keyBody_);
  kl->addLayout(texts, 1);
  // Both key buttons are hidden by redraw() when the key file is not present, as they would have
  // nothing to act on.
  revealButton_ = new Button(QStringLiteral("Reveal"), SecondaryButtonStyle{30, false}, keyBox);
  copyKeyButton_ = new Button(QStringLiteral("Copy key"), SecondaryButtonStyle{30, false}, keyBox);
  kl->addWidget(revealButton_);
  kl->addWidget(copyKeyButton_);
  col->addWidget(keyBox);

  // Delete row.
  auto* del = new QHBoxLayout;
  del->addWidget(makeLabel(QStringLiteral("Deleting keeps locked history until its retention ends."), 12,
                           QFont::Normal, Theme::text, false, this));
  del->addStretch(1);
  auto* deleteButton = new Button(QStringLiteral("Delete volume\u2026"), DangerButtonStyle{}, this);
  del->addWidget(deleteButton);
  col->addLayout(del);

  connect(startButton_, &QPushButton::clicked, this, [this] { start(); });
  connect(mountButton_, &QPushButton::clicked, this, [this] { mount(); });
  connect(finderButton_, &QPushButton::clicked, this, [this] { showInFinder(); });
  connect(unmountButton_, &QPushButton::clicked, this, [this] { unmount(); });
  connect(resizeButton, &QPushButton::clicked, this, [this] { resize(); });
  connect(travelButton, &QPushButton::clicked, this, [this] { timeTravel(); });
  connect(copyFolderButton, &QPushButton::clicked, this, [this] { copyFolder(); });
  connect(revealButton_, &QPushButton::clicked, this, [this] { reveal(); });
  connect(copyKeyButton_, &QPushButton::clicked, this, [this] { copyKey(); });
  connect(deleteButton, &QPushButton::clicked, this, [this] { remove(); });
  using F = AppState::Field;
  // A change in these fields redraws the card but does not fetch restore points again. Those are
  // loaded here once and later only when the volume id changes. Any further state that redraw()
  // comes to read needs its field in this list, or the card keeps showing the old value.
  st_.onChange(this, {F::statuses, F::mounts, F::localAppliances, F::vm, F::busy, F::loadErrors, F::connected},
               [this] { redraw(); });
  // Drawn before the restore points are asked for, so the card has its texts at once. The figures
  // start from a count of 0 and an empty date until the answer comes.
  redraw();
  loadPoints();
}

std::int64_t VolumeSection::id() const { return idOf(volume_, "id"); }
QString VolumeSection::name() const { return str(volume_, "name"); }

// The same id means a newer record of the same volume: the restore-point figures stay as they are
// and nothing is fetched. Only another id clears them and starts a load, which keeps frequent
// calls cheap.
void VolumeSection::setVolume(Json volume) {
  // Compared before the move below, since afterwards id() would already read the new record and
  // the two would always match.
  const bool other = idOf(volume, "id") != id();
  volume_ = std::move(volume);
  if (other) {
    // The figures of the previous volume are not this one's.
    points_ = 0;
    oldest_.clear();
  }
  // Runs before the load so that the card shows the new volume with cleared figures instead of the
  // old one's while the answer is on its way.
  redraw();
  if (other) loadPoints();
}

// Takes everything afresh from the state and the record, so it can be called at any time and in
// any number. It starts no loading itself, which lets the restore-point callback call it without
// going round in a loop.
void VolumeSection::redraw() {
  const Json status = statusOf(st_, id());
  const QString n = name();
  // A name with no break point wraps anywhere rather than widen the card.
  title_->setText(breakAnywhere(displayText(n)));
  const VolumeHealth health = volumeHealth(st_, volume_);
  const PillLook pill = vornvale::offsitePill(health);
  offsite_->set(pill.text, qcolor(pill.bg), qcolor(pill.fg));
  const ApplianceLabel app = st_.applianceState(volume_);
  appliance_->set(QStringLiteral("appliance ") + app.text, qcolor(Theme::panel), qcolor(app.color));
  startButton_->setVisible(app.canStart);

  // Mounts are looked up by volume name, not by id. An empty result means not mounted and switches
  // the action buttons and the folder line together.
  const auto mount = st_.mountOf(n);
  mountButton_->setVisible(!mount);
  // The busy flag belongs to the whole state, not to this volume, so the button reads as mounting
  // and is disabled during any work that sets it.
  mountButton_->setText(st_.busy() ? QStringLiteral("Mounting\u2026") : QStringLiteral("Mount"));
  mountButton_->setEnabled(!st_.busy());
  // The two texts differ in length, so the layout is told to ask for the button's size again.
  mountButton_->updateGeometry();
  finderButton_->setVisible(mount.has_value());
  unmountButton_->setVisible(mount.has_value());

  Figures f = cardFigures(points_, oldest_, status);
  // The status's figures say when they are from while it is stale.
  if (auto t = st_.statusAsOf(volume_)) {
    const QString note = QStringLiteral(" \u00b7 ") + st_.asOf(*t);
    // A dash stands for no figure, and a date after it would say nothing, so only a real cache
    // figure gets the note. The restore-point figures carry no note in either case.
    if (f.cache != QStringLiteral("\u2014")) f.cache += note;
    f.waiting += note;
  }
  figures_[0]->setValue(f.points);
  figures_[1]->setValue(f.oldest);
  figures_[2]->setValue(f.cache);
  figures_[3]->setValue(f.waiting);

  const bool loaded = !status.empty();
  // A stale status claims nothing ("Synced: nothing is waiting…"): its
  // header pill says when it is from. "Synced" comes from the pill's verdict.
  wbLine_->set(st_.statusAsOf(volume_) ? Json::object()
                                       : asObject(vorn::text::findMember(asObject(vorn::text::findMember(status, "sync")), "writeback")),
               health.synced());
  // The flag tells an empty section in a status that has arrived from a status that is not there
  // yet. The dedup line and the compression row both get it.
  dedup_->set(asObject(vorn::text::findMember(status, "dedup")), loaded);
  compression_->setInputs(id(), volume_, asObject(vorn::text::findMember(status, "upload_compression")), loaded);
  wbRow_->setInputs(id(), volume_);
  reclaim_->setInputs(id(), volume_);

  const QString type = str(volume_, "presentation_type");
  // The iSCSI card exists only while the volume is served that way. It is created on the first
  // redraw that needs it and reused by the later ones, so its own state survives them.
  if (presentationOf(type) == Presentation::iscsi) {
    if (!iscsi_) {
      iscsi_ = new IscsiCard(st_, this);
      presentation_->addWidget(iscsi_);
    }
    iscsi_->setVolumeID(id());
  } else if (iscsi_) {
    // Out of the layout and hidden at once, because deleteLater() destroys the card only when
    // control is back in the event loop and it would stay visible until then. The pointer is
    // cleared so that a later redraw makes a new card.
    presentation_->removeWidget(iscsi_);
    iscsi_->hide();
    iscsi_->deleteLater();
    iscsi_ = nullptr;
  }
  note_->setVisible(presentationOf(type) == Presentation::note);
  note_->setText(vornvale::servingNote(type));
  folder_->setFullText(folderLineText(mount, n));

  const bool encrypted = customerEncrypted(volume_);
  // Volumes without a customer key show no key line, and its contents are then left as they were,
  // since nobody sees them.
  keyBox_->setVisible(encrypted);
  if (encrypted) {
    const KeyLine k = vornvale::keyLine(st_, volume_);
    auto* box = static_cast<Tint*>(keyBox_);
    box->setColor(k.present ? qcolor(Theme::okBg, 0.5) : qcolor(kWarnBg));
    // The box holds a single Dot, made in the constructor, so the search by type finds the right
    // one without a member for it.
    if (auto* dot = box->findChild<Dot*>()) dot->setColor(qcolor(k.present ? Theme::ok : Theme::warn));
    keyTitle_->setText(k.title);
    keyBody_->setText(breakAnywhere(displayText(k.body)));
    revealButton_->setVisible(k.present);
    copyKeyButton_->setVisible(k.present);
  }
}

// Asks for the restore points of the current volume and notes which id the card waits for. If the
// card moves from volume 7 to volume 9 before the answer, pointsFor_ is 9 and the answer for 7 is
// dropped.
void VolumeSection::loadPoints() {
  const std::int64_t want = id();
  pointsFor_ = want;
  // The card can be destroyed before the answer arrives. The QPointer turns null then, where a
  // captured this would dangle.
  QPointer<VolumeSection> self(this);
  st_.restorePoints(want, [self](std::int64_t forId, JsonList points) {
    // An answer for a volume the card no longer shows is dropped.
    if (!self || forId != self->pointsFor_) return;
    self->points_ = static_cast<std::int64_t>(points.size());
    // The first entry is taken as the oldest. An empty list leaves the date alone, which
    // setVolume() has already cleared for a new volume.
    if (!points.empty()) self->oldest_ = shortDate(str(points.front(), "timestamp"));
    self->redraw();
  });
}

// ---- actions -------------------------------------------------------------

// Each on the volume the card shows when its button is pressed.
void VolumeSection::start() { startVolume(st_, chooseVolume(st_, volume_)); }

void VolumeSection::mount() { mountVolume(st_, chooseVolume(st_, volume_)); }

void VolumeSection::unmount() { unmountVolume(st_, chooseVolume(st_, volume_)); }

void VolumeSection::showInFinder() { showVolumeInFinder(st_, chooseVolume(st_, volume_)); }

void VolumeSection::resize() { resizeVolume(st_, chooseVolume(st_, volume_)); }

void VolumeSection::timeTravel() { openInTimeTravel(st_, chooseVolume(st_, volume_)); }

void VolumeSection::copyFolder() { workspace().copyText(st_.mountOf(name()).value_or(QString()), false); }

void VolumeSection::reveal() {
  // The path is looked up on each press, so a key file that has gone since the last redraw simply
  // leads to no action.
  if (auto path = st_.keyPath(volume_)) workspace().revealFile(*path);
}

// Reads the key from its file at the moment of the press and keeps no copy in the card. The
// message at the end appears only once the key was read and passed on; without a path or a
// readable file the method ends before it.
void VolumeSection::copyKey() {
  const auto path = st_.keyPath(volume_);
  if (!path) return;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return;
  // Trimming drops the line break that text files often end with, so that it is not pasted along
  // with the key.
  const QString key = QString::fromUtf8(f.readAll()).trimmed();
  workspace().copyText(key, true);
  st_.show(QStringLiteral("Key copied."));
}

void VolumeSection::remove() { removeVolume(st_, chooseVolume(st_, volume_)); }

}  // namespace vornvale
