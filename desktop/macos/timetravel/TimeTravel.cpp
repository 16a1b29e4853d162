/*
 * Keeps one volume's history on screen and sends the user's actions on it to the agent. A change
 * of volume ends in load(), which asks for views, copies and restore points side by side; each
 * answer is stored in a member and redraw() rebuilds the body from those members. A change of
 * moment takes the shorter path through redrawMoment(), which updates the existing widgets and
 * sends nothing. volume_ decides which volume is shown, and shownId_ remembers the last one seen
 * so that a mere list refresh does not load again. Actions go to a target fixed beforehand and,
 * once answered, reload this screen if it still exists.
 */
#include "desktop/macos/timetravel/TimeTravel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/volumes/CopyActions.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Navigator.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// In seconds: 90 × 86400 = 7776000. It is handed to the Timeline as its span.
constexpr double kSpan = 7776000;  // 90 days

// Wraps, unlike a bare makeLabel here, so long sentences and names do not force the page wider.
QLabel* text(const QString& t, int px, QFont::Weight w, Rgb c, bool mono = false) {
  QLabel* l = makeLabel(t, px, w, c, mono);
  l->setWordWrap(true);
  return l;
}

// A view without the flag counts as closed, so its row gets no Release button.
bool isOpen(const Json& view) {
  return vorn::text::flag(view, "open", vorn::text::Spellings::Boolean).value_or(false);
}

// The list of views: under "views", else a bare list.
JsonList viewsOf(const Json& reply) {
  // An empty "views" array falls through, and since the reply is then an object and not a list,
  // the result is still an empty list.
  if (const Json* v = vorn::text::findMember(reply, "views"); v && v->is_array() && !v->empty()) return asObjectList(v);
  if (reply.is_array()) return asObjectList(&reply);
  return {};
}

}  // namespace

// Stops after the minutes, so two seconds of the same minute give the same short name. A timestamp
// with fewer than 12 digits gives the digits it has.
QString TimeTravelView::shortName(const QString& timestamp) {
  QString out;
  for (QChar c : timestamp) {
    if (out.size() == 12) break;
    if (c.isDigit()) out += c;
  }
  return out;
}

// The T and Z are quoted, so they are plain text in the format; the conversion to UTC has to come
// first or a local time would be labelled as UTC. 10:15:42.900 at +02:00 becomes
// 2025-03-01T08:15:42Z, the fraction dropped.
QString TimeTravelView::isoText(const QDateTime& at) {
  return at.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

TimeTravelView::TimeTravelView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("timeTravel"));
  // The screen starts one hour back, so it opens on a past moment and not on the present.
  at_ = formatEnv().now().addSecs(-3600);
  QVBoxLayout* col = scrollPage(this, QMargins(24, 24, 24, 24), 18, Theme::dBg);

  auto* head = new QHBoxLayout;
  head->addWidget(makeLabel(QStringLiteral("Time travel"), 13, QFont::Normal, Theme::dBright), 0, Qt::AlignVCenter);
  picker_ = new QComboBox;
  picker_->setFixedWidth(220);
  head->addWidget(picker_, 0, Qt::AlignVCenter);
  head->addStretch(1);
  auto* back = new Button(QStringLiteral("Back to now"), SecondaryButtonStyle{36, true});
  head->addWidget(back, 0, Qt::AlignVCenter);
  col->addLayout(head);
  body_ = new QWidget;
  auto* bl = new QVBoxLayout(body_);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(18);
  col->addWidget(body_);
  col->addStretch(1);

  connect(back, &QPushButton::clicked, this, [this] { setAt(formatEnv().now()); });
  // activated comes from the user's choice and not from setCurrentIndex, so refilling the picker
  // cannot choose a volume.
  connect(picker_, &QComboBox::activated, this, [this](int i) { chooseVolume(picker_->itemData(i).toLongLong()); });
  using F = AppState::Field;
  st_.onChange(this, {F::volumes, F::selectedVolume}, [this] { volumesChanged(); });
  st_.onChange(this, {F::mounts}, [this] { redraw(); });
  // Load errors of the volume list matter here just while no volume is shown; that is the case in
  // which redraw() draws their notice.
  st_.onChange(this, {F::loadErrors}, [this] {
    if (!volume()) redraw();
  });
  connect(&Navigator::instance(), &Navigator::navigate, this, [this](const QVariant& o) { onNavigate(o); });
  follow();
  fillPicker();
  // Recorded before the first load, so that a later change notice for the same volume redraws
  // without loading it a second time.
  shownId_ = volume() ? volumeId() : -1;
  redraw();
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
  load();
}

std::optional<Json> TimeTravelView::volume() const { return volume_.in(st_.volumes()); }

// The volume chosen here outranks the app's selection. With 7 chosen here, 3 selected in the app
// and both listed, 7 is held; if 7 is not listed, 3 is not tried and the volume held so far stays.
// The first volume is a fallback for when nothing was held yet.
void TimeTravelView::follow() {
  const JsonList& vols = st_.volumes();
  // Leaves before any choice is looked at, so a vanished volume is not silently swapped for
  // another. chooseVolume() and onNavigate() get past this by holding a listed volume directly.
  if (volume_.gone(vols)) return;
  const std::optional<std::int64_t> want = volumeID_ ? volumeID_ : st_.selectedVolume();
  if (want)
    if (auto v = FormVolume::listed(vols, *want)) {
      volume_.hold(*v);
      return;
    }
  if (!volume_.held() && !vols.empty()) volume_.hold(vols.front());
  volume_.follow(vols);
}

// Gives 0 when no volume is shown, whereas shownId_ uses -1 for that; callers that fill shownId_
// therefore test volume() first.
std::int64_t TimeTravelView::volumeId() const {
  auto v = volume();
  return v ? idOf(*v, "id") : 0;
}

void TimeTravelView::fillPicker() {
  QSignalBlocker b(picker_);
  picker_->clear();
  for (const Json& v : st_.volumes()) addNameItem(picker_, str(v, "name"), QVariant::fromValue<qlonglong>(idOf(v, "id")));
  // The id is searched as qlonglong, the type it was stored as above. Index -1 leaves the picker
  // without a selection when the shown volume is gone.
  picker_->setCurrentIndex(volume() ? picker_->findData(QVariant::fromValue<qlonglong>(volumeId())) : -1);
}

// Redraws on each change, since a name may differ, but loads just when another volume is shown.
// From 3 to 3 is a redraw alone; from 3 to 7 also loads; from 3 to none sets -1, and load() then
// returns at once.
void TimeTravelView::volumesChanged() {
  follow();
  fillPicker();
  const std::int64_t now = volume() ? volumeId() : -1;
  redraw();
  if (now != shownId_) {
    // Set before load(), so that a further change notice compares against the volume now being
    // loaded.
    shownId_ = now;
    load();
  }
}

void TimeTravelView::chooseVolume(std::int64_t id) {
  const auto v = FormVolume::listed(st_.volumes(), id);
  if (!v) return;
  // Both are set before the app's selection changes, because the change notice runs follow(),
  // which reads them.
  volumeID_ = id;
  volume_.hold(*v);
  const std::int64_t before = shownId_;
  st_.setSelectedVolume(id);  // redraws, and loads another volume, through the change above
  // If the change notice already moved shownId_, it has loaded the volume too. If not, as when the
  // shown volume is picked again, the load is started here, so a pick leads to one load either
  // way.
  if (shownId_ == before) load();
}

// Handles requests to go to this section that name a volume. Any other section, or a volume that
// is not an integer, leaves everything as it is.
void TimeTravelView::onNavigate(const QVariant& object) {
  const QVariantMap m = object.toMap();
  if (m.value(QStringLiteral("section")).toString() != QLatin1String("timetravel")) return;
  const QVariant v = m.value(QStringLiteral("volume"));
  bool ok = false;
  const qlonglong id = v.toLongLong(&ok);
  // toLongLong also converts text, so a string "7" would pass with ok set; the type check refuses
  // it and accepts integer variants alone.
  if (!v.isValid() || !ok || (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int &&
                              v.typeId() != QMetaType::ULongLong && v.typeId() != QMetaType::UInt))
    return;
  // Kept even when the id is not listed yet: follow() takes it up once a later list contains it,
  // unless the shown volume has gone by then.
  volumeID_ = id;
  // A volume not listed leaves the screen on the one it shows.
  if (auto listed = FormVolume::listed(st_.volumes(), id)) volume_.hold(*listed);
  fillPicker();
  // The app's selection is not touched here, so no change notice does this work: the picker,
  // shownId_, the drawing and the load are all brought up to date by hand.
  shownId_ = volume() ? volumeId() : -1;
  redraw();
  load();
}

// Does not rebuild the body, because the timeline calls this from its own onPick and a full redraw
// would clear that very timeline away while it is still running.
void TimeTravelView::setAt(const QDateTime& at) {
  at_ = at;
  redrawMoment();
}

// Without a volume nothing is sent and `done` runs at once. Otherwise what is known is drawn
// first, and each of the three answers redraws on its own as it arrives, in whatever order.
void TimeTravelView::load(std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (done) done();
    return;
  }
  const std::int64_t id = idOf(*v, "id");
  auto cached = st_.pointsCache().find(id);
  // Cached points show until the answer comes. A volume with none cached starts empty, so the
  // previous volume's points are not shown under its name.
  points_ = cached != st_.pointsCache().end() ? cached->second : JsonList{};
  redraw();

  // Three reads at once; `done` runs when all three were handled.
  auto left = std::make_shared<int>(3);
  // The count is shared by the three callbacks and goes 3, 2, 1, 0; the one that reaches 0 runs
  // `done`. Every path through a callback must therefore call finish() once, or `done` never runs.
  auto finish = [left, done] {
    if (--*left == 0 && done) done();
  };
  QPointer<TimeTravelView> self(this);
  const Json params{{"volume_id", id}};
  st_.call("volumes.views", params, 60, this, [self, id, finish](RPCResult r) {
    // Answers for a volume no longer shown are dropped.
    if (self->volumeId() == id) {
      if (r) {
        self->views_ = viewsOf(*r);
        self->viewsError_.reset();
      } else {
        // views_ is left as it was: redraw() then shows the notice above the older list. A later
        // success clears the error.
        self->viewsError_ = r.error().description();
      }
      self->redraw();
    }
    // Also reached for a dropped answer, so switching volumes midway does not hold back the
    // caller's `done`.
    finish();
  });
  st_.call("recoveries.list_for_volume", params, 60, this, [self, id, finish](RPCResult r) {
    if (self->volumeId() == id) {
      if (r) {
        const Json* list = vorn::text::findMember(*r, "recoveries");
        // A reply without a list of recoveries counts as no copies, not as a failure.
        self->recoveries_ = list && list->is_array() ? asObjectList(list) : JsonList{};
        self->recoveriesError_.reset();
      } else {
        self->recoveriesError_ = r.error().description();
      }
      self->redraw();
    }
    finish();
  });
  // This call is given no context object, unlike the two above, so the callback checks for itself
  // that the app state and the screen still exist.
  QPointer<AppState> st(&st_);
  st_.loadRestorePoints(id, [self, st, finish](std::int64_t forId, JsonList points, std::optional<QString> error) {
    // A failed load keeps the points last loaded (and says so).
    if (st && !error) st->pointsCache()[forId] = points;
    // The cache above is filled even when the user has moved on to another volume, which makes
    // coming back quicker; the screen itself takes the points just for the volume it shows.
    if (self && self->volumeId() == forId) {
      if (!error) self->points_ = std::move(points);
      self->pointsError_ = std::move(error);
      self->redraw();
    }
    finish();
  });
}

std::pair<std::optional<QDateTime>, QDateTime> TimeTravelView::momentRange(const Json& volume, const JsonList& points,
                                                                            const QDateTime& now) {
  std::optional<QDateTime> first = parseDate(str(volume, "created_at"));
  // Takes the front as the oldest point, so the list has to run from old to new; redraw() relies
  // on the same order when it shows the tail as the latest.
  if (!first && !points.empty()) first = parseDate(str(points.front(), "timestamp"));
  return {first, now};
}

// Brings the labels, buttons, timeline and field in line with at_ without rebuilding them.
void TimeTravelView::redrawMoment() {
  // Null while no volume is shown. redraw() creates asWas_ and timeline_ together with moment_, so
  // this one test covers them too.
  if (!moment_) return;
  const QString iso = isoText(at_);
  moment_->setText(longDate(iso));
  if (auto v = volume()) {
    // Only a second of the volume's own life can be opened: none before it
    // existed, none yet to come.
    const auto [first, last] = momentRange(*v, points_, formatEnv().now());
    // The first second itself can be opened: with a creation at 08:00:00, 07:59:59 disables both
    // buttons and 08:00:00 enables them. Without a known beginning there is no lower limit.
    const bool before = first && at_ < *first;
    const bool after = at_ > last;
    QString line = shown(*v, "name") + QStringLiteral(" as it was ") + ago(iso) + QStringLiteral(" \u00b7 1-second precision");
    if (before) line = shown(*v, "name") + QStringLiteral(" did not exist yet at this second; its history begins ") + longDate(isoText(*first)) + QStringLiteral(".");
    // Comes second and so wins if both hold, which happens when the creation time lies ahead of
    // this Mac's clock.
    if (after) line = QStringLiteral("This second has not come yet; pick one up to now.");
    asWas_->setText(line);
    for (QPushButton* b : {openButton_, freshButton_})
      if (b) b->setEnabled(!before && !after);
  }
  timeline_->setAt(at_);
  if (field_ && field_->dateTime() != at_) {
    // Without the blocker, setDateTime would fire dateTimeChanged, whose handler writes at_ and
    // calls this function again. When the user's own edit led here, the field already equals at_
    // and is left alone.
    QSignalBlocker b(field_);
    field_->setDateTime(at_);
  }
}

void TimeTravelView::redraw() {
  auto* l = static_cast<QVBoxLayout*>(body_->layout());
  clearLayout(l);
  // The widgets behind these pointers are cleared with the layout, and the early returns below
  // create no new ones; null is what tells redrawMoment() to do nothing.
  moment_ = nullptr;
  asWas_ = nullptr;
  timeline_ = nullptr;
  field_ = nullptr;
  openButton_ = nullptr;
  freshButton_ = nullptr;
  const auto v = volume();
  if (!v) {
    // Checked first, so a vanished volume is named as such even when the list also failed to load
    // or is now empty.
    if (const QString gone = volume_.goneNotice(st_.volumes()); !gone.isEmpty()) {
      auto* card = new Card(true);
      QLabel* notice = text(gone, 13, QFont::DemiBold, Theme::dBright);
      notice->setObjectName(QStringLiteral("goneNotice"));
      card->content()->addWidget(notice);
      l->addWidget(card);
      return;
    }
    // Comes before the empty card, so a list that could not be read is not reported as having no
    // volumes.
    if (st_.unavailable(AppState::List::volumes)) {
      auto* failure = new LoadFailure([this] { st_.refresh(); }, true);
      failure->setNotice(st_.loadNotice(AppState::List::volumes, QStringLiteral("your volumes")));
      l->addWidget(failure);
      return;
    }
    auto* card = new Card(true);
    // Not read yet (since start, or since another account signed in).
    card->content()->addWidget(makeLabel(st_.loaded(AppState::List::volumes) ? QStringLiteral("No volumes yet.")
                                                                            : QStringLiteral("Loading your volumes\u2026"),
                                         13, QFont::Normal, Theme::dText));
    l->addWidget(card);
    return;
  }
  l->addWidget(makeLabel(QStringLiteral("Viewing the past \u00b7 read-only"), 12, QFont::DemiBold, Theme::accent));
  // Created empty, like the line below it; redrawMoment() at the end of this function fills both.
  moment_ = makeLabel(QString(), 30, QFont::Bold, Theme::dBright);
  l->addWidget(moment_);
  asWas_ = text(QString(), 13, QFont::Normal, Theme::dText);
  l->addWidget(asWas_);
  timeline_ = new Timeline(kSpan);
  timeline_->setPoints(points_);
  timeline_->onPick = [this](const QDateTime& d) { setAt(d); };
  l->addWidget(timeline_);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  field_ = new QDateTimeEdit;
  field_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  field_->setCalendarPopup(true);
  // In the page's dark colours, like the rest of it.
  field_->setObjectName(QStringLiteral("momentField"));
  // The rule matches by object name, so the name set above and the one in this text must stay the
  // same.
  field_->setStyleSheet(QStringLiteral("QDateTimeEdit#momentField { background: %1; color: %2; border: 1px solid %3;"
                                       " border-radius: 6px; padding: 4px 6px; }")
                            .arg(qcolor(Theme::dPanel).name(), qcolor(Theme::dBright).name(), qcolor(Theme::dLine).name()));
  // Filled before the signal is connected, so that a redraw does not write the field's value back
  // into at_.
  field_->setDateTime(at_);
  connect(field_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& d) {
    at_ = d;
    redrawMoment();
  });
  row->addWidget(field_, 0, Qt::AlignVCenter);
  auto* open = new Button(QStringLiteral("Open this second read-only"), PrimaryButtonStyle{44});
  auto* fresh = new Button(QStringLiteral("New volume from this second"), SecondaryButtonStyle{44, true});
  // at_ is read at the click, not now, so the button follows later moves of the timeline without
  // being rebuilt.
  connect(open, &QPushButton::clicked, this, [this] { openView(isoText(at_), std::nullopt); });
  connect(fresh, &QPushButton::clicked, this, [this] { newVolume(isoText(at_)); });
  row->addWidget(open, 0, Qt::AlignVCenter);
  row->addWidget(fresh, 0, Qt::AlignVCenter);
  openButton_ = open;
  freshButton_ = fresh;
  row->addStretch(1);
  l->addLayout(row);

  auto* cards = new QHBoxLayout;
  cards->setSpacing(16);
  auto* viewsCard = new Card(true);
  viewsCard->setObjectName(QStringLiteral("viewsCard"));
  QVBoxLayout* vc = viewsCard->content();
  vc->addWidget(new SectionTitle(QStringLiteral("Open views"), true));
  // A list that could not be loaded says so; it is never shown as none.
  auto failure = [this](QVBoxLayout* into, const QString& what, const QString& reason, bool showingOlder) {
    // The retry runs the whole load(), so it reads all three lists again, not just the one that
    // failed.
    auto* f = new LoadFailure([this] { load(); }, true);
    f->setNotice(AppState::failureNotice(what, reason, showingOlder));
    into->addWidget(f);
  };
  if (viewsError_)
    failure(vc, QStringLiteral("the open views"), *viewsError_, !views_.empty());
  else if (views_.empty())
    vc->addWidget(text(QStringLiteral("None. Each view is read-only; release it when done."), 13, QFont::Normal, Theme::dText));
  const QString volName = str(*v, "name");
  for (const Json& view : views_) {
    const QString name = str(view, "name");
    const bool open = isOpen(view);
    // The mount is looked up under a composed name: view "monday" of volume "photos" is sought as
    // "photos-view-monday". A different pattern here would make mounted views look unmounted.
    const auto mountpoint = st_.mountOf(volName + QStringLiteral("-view-") + name);
    auto* r = new QHBoxLayout;
    auto* t = new QVBoxLayout;
    t->setSpacing(2);
    // The name and the moment show whole: they wrap (a name without a break
    // that cannot is cut in the middle, whole in its tooltip).
    t->addWidget(new NameLabel(name, 13, QFont::DemiBold, Theme::dBright, true));
    t->addWidget(text(QStringLiteral("as of ") + longDate(str(view, "point_in_time")) +
                          (open ? QString() : QStringLiteral(" \u00b7 closed")),
                      12, QFont::Normal, Theme::dText));
    if (mountpoint) t->addWidget(new ElidedLabel(*mountpoint, 11, QFont::Normal, Theme::dMuted, true));
    r->addLayout(t, 1);
    Button* first;
    // A mountpoint decides first, whatever the open flag says. An unmounted open view can be
    // mounted; a closed one is opened again under its own name and moment.
    if (mountpoint) {
      first = new Button(QStringLiteral("Show in Finder"), SecondaryButtonStyle{30, true});
      // The handlers keep copies, because a load can replace views_ long before the button is
      // clicked.
      const QString mp = *mountpoint;
      connect(first, &QPushButton::clicked, this, [this, mp] { showInFinder(mp); });
    } else if (open) {
      first = new Button(QStringLiteral("Mount"), SecondaryButtonStyle{30, true});
      connect(first, &QPushButton::clicked, this, [this, name] { mountView(name); });
    } else {
      first = new Button(QStringLiteral("Open again"), SecondaryButtonStyle{30, true});
      const QString pit = str(view, "point_in_time");
      connect(first, &QPushButton::clicked, this, [this, pit, name] { openView(pit, name); });
    }
    r->addWidget(first, 0, Qt::AlignVCenter);
    if (open) {
      auto* release = new Button(QStringLiteral("Release"), SecondaryButtonStyle{30, true});
      connect(release, &QPushButton::clicked, this, [this, name] { releaseView(name); });
      r->addWidget(release, 0, Qt::AlignVCenter);
    }
    vc->addLayout(r);
  }
  // With an error the heading is drawn here, and the list below then leaves its own out, so it
  // appears once. With neither an error nor copies there is no heading at all.
  if (recoveriesError_) {
    vc->addWidget(new SectionTitle(QStringLiteral("New volumes in the making"), true));
    failure(vc, QStringLiteral("the new volumes in the making"), *recoveriesError_, !recoveries_.empty());
  }
  if (!recoveries_.empty()) {
    if (!recoveriesError_) vc->addWidget(new SectionTitle(QStringLiteral("New volumes in the making"), true));
    for (const Json& c : recoveries_) {
      const Json* pct = vorn::text::findMember(c, "hydration_pct");
      // An absent percentage and a null one mean the same: nothing is shown for it.
      const bool hasPct = pct && !pct->is_null();
      QString line = QStringLiteral("from ") + longDate(str(c, "rewind_to")) + QStringLiteral(" \u00b7 ") + str(c, "state");
      if (hasPct) line += QStringLiteral(" \u00b7 ") + QString::number(num(pct)) + QStringLiteral("% copied");
      auto* r = new QHBoxLayout;
      auto* t = new QVBoxLayout;
      t->setSpacing(2);
      t->addWidget(new NameLabel(str(c, "name"), 13, QFont::DemiBold, Theme::dBright, true));
      t->addWidget(text(line, 12, QFont::Normal, Theme::dText));
      r->addLayout(t, 1);
      // Needs both the state and the missing percentage: "ready" with 40 shows "40% copied" and no
      // button, "ready" with null shows the button. Discard is offered in either case.
      if (str(c, "state") == QLatin1String("ready") && !hasPct) {
        auto* make = new Button(QStringLiteral("Make it a volume"), PrimaryButtonStyle{30});
        connect(make, &QPushButton::clicked, this, [this, c] { promote(c); });
        r->addWidget(make, 0, Qt::AlignVCenter);
      }
      auto* discardButton = new Button(QStringLiteral("Discard"), DangerButtonStyle{});
      connect(discardButton, &QPushButton::clicked, this, [this, c] { discard(c); });
      r->addWidget(discardButton, 0, Qt::AlignVCenter);
      vc->addLayout(r);
    }
  }
  vc->addStretch(1);
  cards->addWidget(viewsCard, 1, Qt::AlignTop);

  auto* pointsCard = new Card(true);
  pointsCard->setObjectName(QStringLiteral("pointsCard"));
  QVBoxLayout* pc = pointsCard->content();
  // Without a load, there is no count to give.
  pc->addWidget(new SectionTitle(pointsError_ && points_.empty() ? QStringLiteral("Restore points")
                                                                 : QStringLiteral("Restore points (") +
                                                                       QString::number(points_.size()) + QStringLiteral(")"),
                                 true));
  if (pointsError_)
    failure(pc, QStringLiteral("the restore points"), *pointsError_, !points_.empty());
  else if (points_.empty())
    pc->addWidget(text(QStringLiteral("They appear as the volume changes."), 13, QFont::Normal, Theme::dText));
  // Shows the last 12: of 30 points, indexes 18 to 29. The test also keeps the unsigned
  // subtraction from wrapping when there are fewer than 12.
  const std::size_t first = points_.size() > 12 ? points_.size() - 12 : 0;
  for (std::size_t i = first; i < points_.size(); ++i) {
    const Json& p = points_[i];
    auto* r = new QHBoxLayout;
    r->addWidget(new Dot(qcolor(Theme::accent), 8), 0, Qt::AlignVCenter);
    // The date shows whole; a long label gives way to it.
    r->addWidget(makeLabel(longDate(str(p, "timestamp")), 12, QFont::Normal, Theme::dBright, true), 0, Qt::AlignVCenter);
    if (const QString label = str(p, "label"); !label.isEmpty())
      r->addWidget((new ElidedLabel(label, 11, QFont::Normal, Theme::dText))->giveWay(), 1, Qt::AlignVCenter);
    else
      r->addStretch(1);
    auto* openPoint = new Button(QStringLiteral("Open"), SecondaryButtonStyle{28, true});
    // Sent to the agent as listed, so opening a restore point neither depends on the chosen moment
    // nor moves it.
    const QString ts = str(p, "timestamp");
    connect(openPoint, &QPushButton::clicked, this, [this, ts] { openView(ts, std::nullopt); });
    r->addWidget(openPoint, 0, Qt::AlignVCenter);
    pc->addLayout(r);
  }
  pc->addStretch(1);
  cards->addWidget(pointsCard, 1, Qt::AlignTop);
  l->addLayout(cards);
  // Has to come last: it writes into the labels, timeline, field and buttons created above.
  redrawMoment();
}

// ---- actions -----------------------------------------------------------

void TimeTravelView::refreshThenReload(std::function<void()> done) {
  // The app's refresh comes first because volumes and mounts live in the app state, while load()
  // reads just this screen's own lists.
  st_.refresh(reloadOrDone(QPointer<TimeTravelView>(this), std::move(done)));
}

void TimeTravelView::openView(const QString& timestamp, const std::optional<QString>& name, std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (done) done();
    return;
  }
  Json params{{"volume_id", idOf(*v, "id")}, {"timestamp", timestamp.toStdString()}};
  // Given when a closed view is opened again. For a new view the key is left out of the request
  // altogether.
  if (name) params["name"] = name->toStdString();
  const bool acted =
      vornvale::actOn(st_, QStringLiteral("Open the view at ") + timestamp, vornvale::chooseVolume(st_, *v), [&](const Target&) {
    st_.show(QStringLiteral("Opening ") + str(*v, "name") + QStringLiteral(" as it was at ") + longDate(timestamp) +
             QStringLiteral("\u2026"));
    QPointer<TimeTravelView> self(this);
    QPointer<AppState> st(&st_);
    st_.setBusy(true);
    // The app state is the context here, not this screen, so the answer is still handled after the
    // screen is gone: the message appears and the busy mark set above is cleared on success and on
    // failure.
    st_.call("views.open", params, 600, &st_, [self, st, done](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
      } else {
        // A reply that is not an object is read as an empty one and ends in the plain "The view is
        // open."
        const Json reply = r->is_object() ? *r : Json::object();
        if (vorn::text::flag(reply, "mounted", vorn::text::Spellings::Boolean).value_or(false))
          st->show(QStringLiteral("The view is mounted at ") + str(reply, "mountpoint") + QStringLiteral(" (read-only)."));
        else if (const QString note = str(reply, "note"); !note.isEmpty())
          st->show(note);
        else
          st->show(QStringLiteral("The view is open."));
      }
      st->setBusy(false);
      // Refreshes after a failure too. With the screen gone, reloadOrDone has nothing to reload
      // and `done` alone runs.
      st->refresh(reloadOrDone(self, done));
    });
  });
  // Nothing was sent, so no answer will come to run `done`; it runs here instead.
  if (!acted && done) done();
}

Chosen TimeTravelView::chooseCopy(const Json& recovery) {
  QPointer<TimeTravelView> self(this);
  // The list is fetched through a function and not copied now, since a load may replace
  // recoveries_ while a dialog is open. If the screen is gone by then, the list is empty.
  return choose(QStringLiteral("copy"), recovery, [self] { return self ? self->recoveries_ : JsonList{}; });
}

void TimeTravelView::newVolume(const QString& timestamp, std::function<void()> done) {
  auto v = volume();
  if (!v) {
    if (done) done();
    return;
  }
  // The volume shown now; the dialog's event loop may show another.
  const Chosen chosen = vornvale::chooseVolume(st_, *v);
  const QString volName = chosen.target.name;
  Alert a;
  a.message = QStringLiteral("New volume from ") + longDate(timestamp) + QStringLiteral("?");
  a.informative = QStringLiteral("A writable copy of ") + displayText(volName) +
                  QStringLiteral(" as it was at that second is prepared (a full copy, which takes a while for a large "
                                 "volume); when it is ready, one click makes it a volume. The original is untouched.");
  // The suggested name joins the volume and the minute: "photos" at 2025-03-01T08:15:42Z gives
  // photos-202503010815.
  a.fields = {AlertField{QString(), 260, 24, volName + QLatin1Char('-') + shortName(timestamp)}};
  a.buttons = {{QStringLiteral("Prepare"), AlertButton::Role::accept, false},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  AlertAnswer answer;
  auto ask = [&] {
    answer = alertRunner().run(a);
    // Button 0 is Prepare, the first in the list above; changing the order of the buttons changes
    // what counts as consent.
    return answer.button == 0;
  };
  QPointer<TimeTravelView> self(this);
  // This screen may be deleted while the dialog runs its event loop, so the code after it uses
  // this reference and the guarded pointer, not members.
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("New volume from ") + timestamp, ask), chosen, [&](const Target& t) {
    // Read after the dialog has filled `answer`, and trimmed, so stray blanks around the typed
    // name do not reach the agent.
    const QString name = trimSpacesTabs(answer.fieldTexts.value(0));
    const Json params{{"volume_id", t.id}, {"timestamp", timestamp.toStdString()}, {"recovery_name", name.toStdString()}};
    state.act("restore.start", params, 600,
              QStringLiteral("Preparing ") + name +
                  QStringLiteral(". Watch it under New volumes in the making on this board; when it is fully copied, "
                                 "Make it a volume (also offered on the Volumes board)."),
              reloadAfterReply(self, done));
  });
  if (!acted && done) done();
}

void TimeTravelView::promote(const Json& recovery, std::function<void()> done) {
  QPointer<TimeTravelView> self(this);
  // The trailing call matters: reloadOrDone only builds the function that reloads or runs `then`,
  // and the parentheses run it.
  promoteCopy(st_, chooseCopy(recovery),
              {QStringLiteral("It becomes an ordinary volume with its own history from now on."),
               QStringLiteral(" is a volume now; click Mount on it under Volumes to start it on this Mac.")},
              [self](std::function<void()> then) { reloadOrDone(self, std::move(then))(); }, std::move(done));
}

void TimeTravelView::discard(const Json& recovery, std::function<void()> done) {
  QPointer<TimeTravelView> self(this);
  discardCopy(st_, chooseCopy(recovery), [self](std::function<void()> then) { reloadOrDone(self, std::move(then))(); },
              std::move(done));
}

void TimeTravelView::mountView(const QString& view, std::function<void()> done) {
  if (!volume()) {
    if (done) done();
    return;
  }
  QPointer<TimeTravelView> self(this);
  // The target is fixed by id before the action starts, so the request goes to the volume whose
  // view was clicked.
  const bool acted = vornvale::actOn(st_, QStringLiteral("Mount ") + view, vornvale::chooseVolume(st_, volumeId()), [&](const Target& t) {
    // The reply itself is not looked at: the reload follows a failure as well, and the row changes
    // from Mount to Show in Finder once the refreshed mounts contain the view.
    st_.act("mount.attach", Json{{"volume_id", t.id}, {"view", view.toStdString()}}, 300,
            QStringLiteral("view ") + view + QStringLiteral(" mounted"), [self, done](const RPCResult&) {
              if (self)
                self->refreshThenReload(done);
              else if (done)
                done();
            });
  });
  if (!acted && done) done();
}

void TimeTravelView::releaseView(const QString& view, std::function<void()> done) {
  if (!volume()) {
    if (done) done();
    return;
  }
  QPointer<TimeTravelView> self(this);
  const bool acted = vornvale::actOn(st_, QStringLiteral("Release ") + view, vornvale::chooseVolume(st_, volumeId()), [&](const Target& t) {
    // The view is named, not numbered, so the volume id is needed to tell it from a view of the
    // same name elsewhere. After the reload, a view still listed but no longer open offers "Open
    // again".
    st_.act("views.close", Json{{"volume_id", t.id}, {"name", view.toStdString()}}, 600,
            QStringLiteral("released ") + view, [self, done](const RPCResult&) {
              if (self)
                self->refreshThenReload(done);
              else if (done)
                done();
            });
  });
  if (!acted && done) done();
}

void TimeTravelView::showInFinder(const QString& mountpoint) { workspace().openFolder(mountpoint); }

}  // namespace vornvale
