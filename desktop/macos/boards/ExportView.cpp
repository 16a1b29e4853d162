/*
 * Builds the screen where a user picks a volume, chooses a download or shipped media, places the
 * order, and sees each volume's latest copy. User choices go through small setters that store the
 * value and rebuild or re-enable the order card; replies from the agent land in members that the
 * redraw functions read, so a redraw can run at any time from stored state alone. Opening the
 * screen asks for the shipping options first and the copies after them, and a successful order
 * reloads the copies. The two lists change their rows in place, while the order card is torn down
 * and rebuilt, so code reacting to state changes rebuilds it only when what it shows has changed.
 */
#include "desktop/macos/boards/ExportView.hpp"

#include <QDir>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

constexpr Rgb kChosenBg{234, 244, 239};
// The volume list takes at least this many pixels (a few rows), and at most
// this share of the screen's height.
constexpr int kListMin = 200;
// With a view 760 pixels high this gives 342; below about 445 pixels the share drops under
// kListMin and the minimum wins.
constexpr double kListShare = 0.45;
// The volumes whose copy is asked at once while the screen loads.
constexpr std::size_t kCopiesInFlight = 4;

// A rounded, clickable panel: pale green when chosen, else the panel colour.
class ChoicePanel : public QWidget {
 public:
  ChoicePanel(bool chosen, std::function<void()> onClick) : chosen_(chosen), onClick_(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(path, qcolor(chosen_ ? kChosenBg : Theme::panel));
  }
  // A press that is dragged off the panel before release does nothing. The callback comes last
  // because it rebuilds the card this panel sits in, so no member may be used after it.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick_) onClick_();
  }

 private:
  bool chosen_;
  std::function<void()> onClick_;
};

QLabel* mark(bool on) {
  return makeLabel(on ? QStringLiteral("\u25c9") : QStringLiteral("\u25cb"), 16, QFont::Normal, Theme::accent);
}

QLabel* wrapped(const QString& t, int px, QFont::Weight w, Rgb c, bool mono = false) {
  QLabel* l = makeLabel(t, px, w, c, mono);
  l->setWordWrap(true);
  return l;
}

// Both the length rule in canOrder and the address sent by request go through this, so the text
// that was measured is the text that is ordered.
QString trimmedAll(const QString& s) { return s.trimmed(); }

// The text with a zero-width break opportunity every 24 characters of a run
// without one (a long name, a key file's path), so that a wrapped label of it
// never needs more width than the window gives.
QString breakable(const QString& text) {
  QString out;
  int run = 0;
  for (QChar c : text) {
    // White space already lets a label wrap, so the count starts again after it.
    if (c.isSpace()) {
      run = 0;
    } else if (++run > 24 && !c.isLowSurrogate()) {
      // The break goes in before the 25th character, which then counts as the first of the next
      // run: 60 letters without a space get breaks before the 25th and the 49th. The low half of a
      // surrogate pair never gets one before it, as that would split a character; the break then
      // waits for the next character.
      out += QChar(0x200B);
      run = 1;
    }
    out += c;
  }
  return out;
}

}  // namespace

// A volume without a storage_target_id reads as 0 and so qualifies. Of volumes 1 (target 4), 2 and
// 3 (no target) the answer is 2; with volume 1 alone there is none, and the form starts without a
// volume.
std::optional<std::int64_t> ExportView::defaultSelection(const JsonList& volumes) {
  for (const Json& v : volumes)
    if (num(v, "storage_target_id") == 0) return idOf(v, "id");
  return std::nullopt;
}

QString ExportView::retrievalText(const Json& retrieval) {
  if (!retrieval.is_object() || retrieval.empty()) return {};
  const Json* total = vorn::text::findMember(retrieval, "total");
  QString price = QStringLiteral("Free at this size.");
  // The price appears only for a total that is a number above zero; a missing total, 0 or the text
  // "12" keeps the "Free" wording. The shift turns bytes into whole GB and drops the rest:
  // 107374182400 >> 30 is 100.
  if (total && total->is_number() && total->get<double>() > 0)
    price = QString::asprintf("Retrieval $%.2f (free up to %lld GB).", total->get<double>(),
                              static_cast<long long>(num(retrieval, "free_bytes") >> 30));
  return QStringLiteral("Ready within the hour for most volumes; the link works for 48 hours. ") + price;
}

QString ExportView::optionName(const Json& o) {
  QString n = str(o, "name");
  if (num(o, "units") > 1) n += QStringLiteral(" \u00d7 ") + QString::number(num(o, "units"));
  return n;
}

// A figure missing from the option leaves its place blank after its word instead of dropping the
// word, so the four parts keep their order.
QString ExportView::optionBreakdown(const Json& o) {
  return QStringLiteral("media ") + str(o, "media_cost") + QStringLiteral(" \u00b7 packing ") + str(o, "packing") +
         QStringLiteral(" \u00b7 work ") + str(o, "work") + QStringLiteral(" \u00b7 shipping ") + str(o, "shipping");
}

// A record without a state counts as no copy: load stores an empty object for a reply that is not
// an object, and that must not become a row.
bool ExportView::copyVisible(const Json& c) {
  const QString s = str(c, "state");
  return !s.isEmpty() && s != QLatin1String("removed");
}

QString ExportView::copyTitle(const Json& c) {
  QString t = str(c, "volume");
  if (str(c, "delivery") == QLatin1String("media"))
    t += QStringLiteral(" \u00b7 ") + str(c, "medium") + QStringLiteral(" to ") + str(c, "region");
  return t;
}

// The state leads and the other parts join only when present, so a failed copy with the error
// "disk full" reads "failed · disk full".
QString ExportView::copyStatus(const Json& c) {
  QString s = str(c, "state");
  if (const QString e = str(c, "expires_at"); !e.isEmpty()) s += QStringLiteral(" \u00b7 available until ") + longDate(e);
  if (const QString e = str(c, "error"); !e.isEmpty()) s += QStringLiteral(" \u00b7 ") + e;
  return s;
}

// Each command must start with vorn and its two subcommand words, and every option it names must
// appear in that subcommand's help: the tests run them with --help when built with the command.
// The text must not contain "#", which separates it from its comment on the card.
std::vector<std::pair<QString, QString>> ExportView::copyCommands() {
  return {
      {QStringLiteral("vorn export verify <folder>"), QStringLiteral("checks a downloaded copy")},
      {QStringLiteral("vorn export extract <folder> --to <folder>"), QStringLiteral("copies its files out")},
      {QStringLiteral("vorn export open <folder> --out <file>"), QStringLiteral("writes its disk image")},
  };
}

// A download needs only a listed volume and an idle state. Media also needs a medium and ten
// characters of address after trimming: "  123456789 " has nine and is refused, "1 Main St." has
// ten and passes.
bool ExportView::canOrder() const {
  if (!volume() || st_.busy()) return false;
  if (delivery_ != QLatin1String("media")) return true;
  return !medium_.isEmpty() && trimmedAll(address_).size() >= 10;
}

ExportView::ExportView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("export"));
  QVBoxLayout* col = scrollPage(this, QMargins(24, 24, 24, 24), 18);
  col->addWidget(makeLabel(QStringLiteral("Get a copy of my data"), 26, QFont::Bold, Theme::heading));
  col->addWidget(wrapped(QStringLiteral("A full copy of a volume as it is now, yours to keep outside Vornvale."), 13,
                         QFont::Normal, Theme::text));
  volumes_ = new Card(false);
  volumes_->content()->addWidget(new SectionTitle(QStringLiteral("Volumes"), false));
  volumesFailure_ = new LoadFailure([this] { st_.refresh(); });
  volumes_->content()->addWidget(volumesFailure_);
  rows_ = new ExportVolumesModel(st_, this);
  list_ = new ExportVolumeList;
  list_->setModel(rows_);
  list_->onPick([this](std::int64_t id) { select(id); });
  volumes_->content()->addWidget(list_);
  // Rows that come or go change the room the list takes.
  connect(rows_, &QAbstractItemModel::rowsInserted, this, [this] { fitList(); });
  connect(rows_, &QAbstractItemModel::rowsRemoved, this, [this] { fitList(); });
  connect(rows_, &QAbstractItemModel::modelReset, this, [this] { fitList(); });
  connect(rows_, &QAbstractItemModel::dataChanged, this, [this] { fitList(); });
  orderCard_ = new Card(false);
  copies_ = new Card(false);
  copies_->setObjectName(QStringLiteral("copiesCard"));
  // fitList sizes both lists, so the copies list must exist before the first redraw below fills
  // the volume rows and sets off the signals connected above.
  buildCopiesCard();
  col->addWidget(volumes_);
  col->addWidget(orderCard_);
  col->addWidget(copies_);
  col->addStretch(1);

  st_.onChange(this, {AppState::Field::volumes}, [this] { volumesChanged(); });
  // The order card shows no list of the state's: a failed load leaves it
  // (and the address being typed in it) alone.
  st_.onChange(this, {AppState::Field::loadErrors}, [this] {
    redrawVolumes();
    redrawCopies();
  });
  // Work starting or ending only switches the button; rebuilding the card here would replace the
  // address field while it is in use.
  st_.onChange(this, {AppState::Field::busy}, [this] {
    if (order_) order_->setEnabled(canOrder());
  });
  // Recorded now so that volumesChanged can tell a list with other volumes from one where only
  // names or sizes differ.
  for (const Json& v : st_.volumes()) ids_.push_back(idOf(v, "id"));
  // The lookup can be dereferenced unchecked because the id was just taken from the same list.
  if (const auto first = defaultSelection(st_.volumes())) volume_.hold(*FormVolume::listed(st_.volumes(), *first));
  redrawVolumes();
  redrawOrder();
  redrawCopies();
  QPointer<ExportView> self(this);
  // The copies are asked for once the options call has finished, whether it worked or not; without
  // a chosen volume loadOptions calls back at once. The guarded pointer covers a view closed in
  // between.
  loadOptions([self] {
    if (self) self->load();
  });
}

// What the order card shows of a volume: its name and whether (and with
// which key file) it is encrypted.
static std::optional<Json> orderFacts(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  Json facts = Json::object();
  // Only these fields are compared, so a volume that grows leaves the order card alone while a
  // rename rebuilds it. A volume that left the list gives no facts at all, which also differs from
  // what was drawn.
  for (const char* key : {"name", "encryption", "key_volume"})
    if (const Json* m = vorn::text::findMember(*v, key)) facts[key] = *m;
  return facts;
}

void ExportView::volumesChanged() {
  // The rows follow every change, in place: renames and new sizes too.
  redrawVolumes();
  std::vector<std::int64_t> ids;
  for (const Json& v : st_.volumes()) ids.push_back(idOf(v, "id"));
  // The ids are compared in order, so a mere reordering counts as a move too; that has no further
  // effect once a volume is held.
  const bool moved = ids != ids_;
  ids_ = std::move(ids);
  // The chosen volume stays chosen, listed or not; only a form without one
  // takes the first it can copy.
  const auto first = defaultSelection(st_.volumes());
  if (moved && !volume_.held() && first) {
    volume_.hold(*FormVolume::listed(st_.volumes(), *first));
    rows_->setChosen(volume_.id());
    redrawOrder();
    QPointer<ExportView> self(this);
    loadOptions([self] {
      if (self) self->load();
    });
    return;
  }
  volume_.follow(st_.volumes());
  // The order card (and the address being typed in it) stays, unless what
  // it says of the chosen volume changed: gone, renamed, encrypted.
  if (orderFacts(volume()) != orderShows_)
    redrawOrder();
  else if (order_)
    order_->setEnabled(canOrder());
}

void ExportView::select(std::int64_t id) {
  const auto v = FormVolume::listed(st_.volumes(), id);
  // An id that is no longer listed is ignored and the earlier choice stays.
  if (!v) return;
  volume_.hold(*v);
  rows_->setChosen(volume_.id());
  redrawOrder();
  loadOptions();
}

void ExportView::setDelivery(const QString& d) {
  delivery_ = d;
  // The card switches at once with whatever options are held; the reply to loadOptions redraws it
  // again. A download needs no options, so going back to it sends no call.
  redrawOrder();
  if (d == QLatin1String("media")) loadOptions();
}

void ExportView::setRegion(const QString& r) {
  region_ = r;
  redrawOrder();
  loadOptions();
}

void ExportView::setAddress(const QString& a) {
  address_ = a;
  // Called on each keystroke from the address field itself, so it must not rebuild the card: that
  // would replace the field being typed in. Only the button follows the new length.
  if (order_) order_->setEnabled(canOrder());
}

// done runs after a good reply, after an error and after a reply that is dropped as outdated, and
// at once when no volume is listed, so callers can chain on it without checking the result.
void ExportView::loadOptions(std::function<void()> done) {
  if (!volume()) {
    if (done) done();
    return;
  }
  const std::int64_t id = *volume_.id();
  // Copied with the id as they are at sending. If the region goes from US to EU while the first
  // call is out, the US reply no longer matches region_ and changes nothing, even when it arrives
  // last.
  const QString region = region_;
  QPointer<ExportView> self(this);
  st_.call("export.media", Json{{"volume_id", id}, {"region", region.toStdString()}}, 60, this,
           [self, id, region, done](RPCResult r) {
             // Only the answer for the volume and region now chosen is shown.
             if (!r && self->volume_.id() == id && self->region_ == region) {
               // The options already held are kept, and the card shows them below the failure
               // notice.
               self->optionsError_ = r.error().description();
               self->redrawOrder();
             }
             if (r && self->volume_.id() == id && self->region_ == region) {
               self->optionsError_.reset();
               const Json reply = r->is_object() ? *r : Json::object();
               self->options_ = asObjectList(vorn::text::findMember(reply, "options"));
               bool kept = false;
               // The user's medium survives a reload as long as it is still offered; otherwise the
               // first option is taken. With none chosen yet and bdr and ssd offered, bdr becomes
               // the medium. No options leave it empty, which canOrder refuses for media.
               for (const Json& o : self->options_) kept = kept || str(o, "medium") == self->medium_;
               if (!kept) self->medium_ = self->options_.empty() ? QString() : str(self->options_.front(), "medium");
               const Json* ret = vorn::text::findMember(reply, "retrieval");
               if (ret) {
                 const QString t = retrievalText(*ret);
                 // A reply without a usable retrieval record leaves the earlier subtitle in place.
                 if (!t.isEmpty()) self->retrieval_ = t;
               }
               self->redrawOrder();
             }
             if (done) done();
           });
}

void ExportView::load(std::function<void()> done) {
  // A few volumes' copies asked at a time, each answer taken as it comes;
  // the card is brought up to them once all have answered.
  struct Run {
    std::vector<std::int64_t> ids;
    std::size_t next = 0, out = 0;
    std::optional<QString> failure;
    std::function<void()> done;
    std::function<void()> pump;
  };
  auto run = std::make_shared<Run>();
  for (const Json& v : st_.volumes()) run->ids.push_back(idOf(v, "id"));
  run->done = std::move(done);
  QPointer<ExportView> self(this);
  // The pump lives inside the run, so holding the run strongly there would make a cycle that never
  // frees itself. The calls under way hold it instead, and the local pointer below keeps it alive
  // until the first of them are sent.
  std::weak_ptr<Run> weak = run;
  run->pump = [self, weak] {
    auto run = weak.lock();
    if (!self || !run) return;
    // Each reply frees one place and pumps again, so 1000 volumes start with 4 calls and then send
    // one more per answer. An empty volume list sends nothing and goes straight on to the finish
    // below.
    while (run->out < kCopiesInFlight && run->next < run->ids.size()) {
      const std::int64_t id = run->ids[run->next++];
      ++run->out;
      self->st_.call("volumes.export", Json{{"volume_id", id}}, 30, self, [self, id, run](RPCResult r) {
        // The place must be freed before the pump runs again, or no further call would start and
        // the run would never finish.
        --run->out;
        if (r) {
          self->exports_[id] = r->is_object() ? *r : Json::object();
        } else {
          // A volume whose call failed loses the copy known from earlier, so its old row goes when
          // the card is redrawn.
          self->exports_.erase(id);
          // The service's "not found" is a volume without a copy: none yet,
          // not a failure.
          if (r.error().status != 404 && !run->failure) run->failure = r.error().description();
        }
        run->pump();
      });
    }
    // Passed only by the last reply, when nothing is out and nothing is left to ask.
    if (run->out > 0 || run->next < run->ids.size()) return;
    self->copiesError_ = run->failure;
    self->redrawCopies();
    // Moved to a local first: clearing pump destroys the lambda that is running along with its
    // captures, so only locals may be used after that line.
    auto finished = std::move(run->done);
    run->pump = nullptr;  // the calls hold the run; nothing holds them now
    if (finished) finished();
  };
  run->pump();
}

void ExportView::request(std::function<void()> done) {
  if (!volume()) {
    // A volume that was chosen but has left the list gets a toast naming it, and no order is sent
    // for another in its place. With no volume ever chosen there is nothing to name.
    if (volume_.held()) st_.show(volume_.goneNotice(st_.volumes()) + QStringLiteral("; nothing was changed"));
    if (done) done();
    return;
  }
  Json params{{"volume_id", *volume_.id()}, {"delivery", delivery_.toStdString()}};
  const bool media = delivery_ == QLatin1String("media");
  // The shipping fields are sent only for media; a download request carries just the volume and
  // the delivery, even when an address was typed earlier.
  if (media) {
    params["medium"] = medium_.toStdString();
    params["region"] = region_.toStdString();
    params["address"] = trimmedAll(address_).toStdString();
  }
  const QString notice = media ? QStringLiteral("Order placed. Vornvale confirms the price by e-mail before anything ships.")
                               : QStringLiteral("Copy requested. The vault is packing it; the download link appears "
                                                "under Recent copies and you are e-mailed when it is ready.");
  QPointer<ExportView> self(this);
  const bool acted = actOn(st_, "Request copy", chooseVolume(st_, *volume_.id()), [&](const Target&) {
    st_.act("volumes.export.set", params, 300, notice, [self, done](const RPCResult& r) {
      if (r && self)
        self->load(done);
      else if (done)
        done();
    });
  });
  // When the action did not go ahead no reply will come, so done is called here instead.
  if (!acted && done) done();
}

void ExportView::remove(std::int64_t id, std::function<void()> done) {
  QPointer<ExportView> self(this);
  const bool acted = actOn(st_, "Remove the copy", chooseVolume(st_, id), [&](const Target& t) {
    st_.act("export.remove", Json{{"volume_id", t.id}}, 120, QStringLiteral("copy removed"),
            reloadAfterReply(self, done));
  });
  if (!acted && done) done();
}

void ExportView::redrawVolumes() {
  volumesFailure_->setNotice(st_.loadNotice(AppState::List::volumes, QStringLiteral("your volumes")));
  rows_->sync();
  rows_->setChosen(volume_.id());
  fitList();
}

void ExportView::fitList() {
  // At least a few rows, at most under half the screen: the order card
  // begins below it.
  list_->fitHeight(std::max(kListMin, static_cast<int>(height() * kListShare)));
  copiesList_->fitHeight(std::max(kListMin, static_cast<int>(height() * kListShare)));
}

void ExportView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  fitList();
}

void ExportView::redrawOrder() {
  // Noted at every rebuild, so that volumesChanged compares a new list with what is really on the
  // card.
  orderShows_ = orderFacts(volume());
  QVBoxLayout* o = orderCard_->content();
  clearLayout(o);
  // The old button goes with the cleared layout. The pointer is emptied until the new one is made,
  // and the busy, address and volume handlers check it before use.
  order_ = nullptr;
  o->addWidget(new SectionTitle(QStringLiteral("How should it reach you?"), false));
  auto* choices = new QHBoxLayout;
  choices->setSpacing(12);
  // The value does three jobs: it is stored as the delivery, decides which panel is marked, and
  // ends the panel's object name, as in "choice-link".
  auto choice = [this](const QString& value, const QString& title, const QString& subtitle) {
    auto* panel = new ChoicePanel(delivery_ == value, [this, value] { setDelivery(value); });
    panel->setObjectName(QStringLiteral("choice-") + value);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(mark(delivery_ == value), 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(makeLabel(title, 14, QFont::DemiBold, Theme::heading));
    text->addWidget(wrapped(subtitle, 12, QFont::Normal, Theme::text));
    row->addLayout(text, 1);
    return panel;
  };
  choices->addWidget(choice(QStringLiteral("link"), QStringLiteral("Download"),
                            retrieval_.isEmpty() ? QStringLiteral("Ready within the hour for most volumes. The link works for 48 hours.")
                                                 : retrieval_),
                     1);
  choices->addWidget(choice(QStringLiteral("media"), QStringLiteral("Ship it to me"),
                            QStringLiteral("BD-R XL discs, LTO tape, SSD or hard disk. Price shown before you confirm.")),
                     1);
  o->addLayout(choices);
  if (delivery_ == QLatin1String("media")) {
    auto* shipTo = new QHBoxLayout;
    shipTo->addWidget(makeLabel(QStringLiteral("Ship to"), 13, QFont::DemiBold, Theme::heading));
    auto* regions = new QComboBox;
    regions->setFixedWidth(180);
    regions->addItem(QStringLiteral("United States"), QStringLiteral("US"));
    regions->addItem(QStringLiteral("European Union"), QStringLiteral("EU"));
    regions->addItem(QStringLiteral("Elsewhere"), QStringLiteral("other"));
    regions->setCurrentIndex(regions->findData(region_));
    // activated fires only when the user picks an entry, so selecting the current region above
    // does not start another load.
    connect(regions, &QComboBox::activated, this, [this, regions](int i) { setRegion(regions->itemData(i).toString()); });
    shipTo->addWidget(regions);
    shipTo->addStretch(1);
    o->addLayout(shipTo);
    if (optionsError_) {
      auto* failure = new LoadFailure([this] { loadOptions(); });
      failure->setNotice(AppState::failureNotice(QStringLiteral("the shipping options"), *optionsError_, !options_.empty()));
      o->addWidget(failure);
    } else if (options_.empty()) {
      o->addWidget(makeLabel(QStringLiteral("Loading the options\u2026"), 12, QFont::Normal, Theme::text));
    }
    for (const Json& opt : options_) {
      const QString m = str(opt, "medium");
      // The medium is captured by value because options_ is replaced whole by the next reply while
      // the panel may still be there.
      auto* panel = new ChoicePanel(medium_ == m, [this, m] { setMedium(m); });
      auto* row = new QHBoxLayout(panel);
      row->setContentsMargins(10, 10, 10, 10);
      row->addWidget(mark(medium_ == m), 0, Qt::AlignVCenter);
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      text->addWidget(new ElidedLabel(optionName(opt), 14, QFont::DemiBold, Theme::heading));
      text->addWidget(new ElidedLabel(optionBreakdown(opt), 12, QFont::Normal, Theme::text));
      row->addLayout(text, 1);
      row->addWidget(makeLabel(str(opt, "total"), 14, QFont::DemiBold, Theme::heading, true), 0, Qt::AlignVCenter);
      o->addWidget(panel);
    }
    o->addWidget(makeLabel(QStringLiteral("Postal address"), 13, QFont::DemiBold, Theme::heading));
    // Filled from the stored text, so an address being typed survives a rebuild caused by an
    // options reply or a change of region or medium. The text is set before the signal is
    // connected and so does not call setAddress.
    auto* address = new QPlainTextEdit(address_);
    address->setFixedHeight(70);
    address->setFont(themeFont(13));
    connect(address, &QPlainTextEdit::textChanged, this, [this, address] { setAddress(address->toPlainText()); });
    o->addWidget(address);
    o->addWidget(wrapped(QStringLiteral("The order is confirmed by e-mail with the price above; nothing is charged before that."),
                         12, QFont::Normal, Theme::text));
  }
  if (const auto chosen = volume(); chosen && str(*chosen, "encryption") == QLatin1String("customer")) {
    const Json& vol = *chosen;
    // A name that cannot be a file name has no key path on this Mac.
    const auto key = st_.keyPath(vol);
    QString path = key ? *key : QString();
    // A key under the home folder is shown from "~" on, which keeps the note short; an empty path
    // stays empty and is left out of the sentence.
    path.replace(QDir::homePath(), QStringLiteral("~"));
    auto* note = new RoundedFill(10, Theme::dangerBg);
    auto* nl = new QVBoxLayout(note);
    nl->setContentsMargins(12, 12, 12, 12);
    // The name and the path can each be one long run without spaces, which would otherwise force
    // the card wider than the window.
    nl->addWidget(wrapped(breakable(str(vol, "name") + QStringLiteral(" is encrypted. Its copy opens only with its key file") +
                                    (path.isEmpty() ? QString() : QStringLiteral(", ") + path) +
                                    QStringLiteral(". Without it nobody can read it, Vornvale included.")),
                          13, QFont::Normal, Theme::dangerText));
    o->addWidget(note);
  }
  auto* orderRow = new QHBoxLayout;
  // The notice or, without one, an empty stretch takes the free width, so the button stays at the
  // right end either way.
  if (const QString gone = volume_.goneNotice(st_.volumes()); !gone.isEmpty()) {
    QLabel* notice = wrapped(gone, 13, QFont::DemiBold, Theme::danger);
    notice->setObjectName(QStringLiteral("goneNotice"));
    orderRow->addWidget(notice, 1);
  } else {
    orderRow->addStretch(1);
  }
  order_ = new Button(delivery_ == QLatin1String("media") ? QStringLiteral("Order the copy") : QStringLiteral("Request copy"),
                      PrimaryButtonStyle{44});
  order_->setEnabled(canOrder());
  connect(order_, &QPushButton::clicked, this, [this] { request(); });
  orderRow->addWidget(order_);
  o->addLayout(orderRow);
}

void ExportView::buildCopiesCard() {
  QVBoxLayout* c = copies_->content();
  c->addWidget(new SectionTitle(QStringLiteral("Recent copies"), false));
  copiesRows_ = new RecentCopiesModel(this);
  copiesList_ = new RecentCopiesList;
  copiesList_->setModel(copiesRows_);
  copiesList_->onRemove([this](std::int64_t id) { remove(id); });
  copiesList_->onOpen([](const QString& link) { openLinkIfSafe(link); });
  c->addWidget(copiesList_);
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(copiesRows_, signal, this, [this] { fitList(); });
  connect(copiesRows_, &QAbstractItemModel::modelReset, this, [this] { fitList(); });
  connect(copiesRows_, &QAbstractItemModel::dataChanged, this, [this] { fitList(); });
  // Copies that could not be loaded (or whose volumes could not be) are
  // never shown as none; "Try again" loads what failed.
  copiesFailure_ = new LoadFailure([this] {
    // load asks for copies by the ids of the listed volumes, so without that list it would ask for
    // nothing and report success.
    if (st_.unavailable(AppState::List::volumes))
      st_.refresh();  // the copies load when the volumes arrive
    else
      load();
  });
  copiesFailure_->setObjectName(QStringLiteral("copiesFailure"));
  c->addWidget(copiesFailure_);
  noCopies_ = makeLabel(QStringLiteral("None yet."), 13, QFont::Normal, Theme::text);
  c->addWidget(noCopies_);
  auto* hint = new RoundedFill(8, Theme::panel);
  hint->setObjectName(QStringLiteral("copyCommands"));
  auto* hl = new QVBoxLayout(hint);
  hl->setContentsMargins(10, 10, 10, 10);
  hl->setSpacing(4);
  // The command and its comment in columns, as a terminal would show them.
  int width = 0;
  // Pads to the longest command plus three, so the comments line up in the fixed-width font: the
  // extract line has 42 characters, and each "#" stands in column 46.
  for (const auto& [command, what] : copyCommands()) width = std::max<int>(width, command.size());
  for (const auto& [command, what] : copyCommands())
    hl->addWidget(wrapped(command.leftJustified(width + 3) + QStringLiteral("# ") + what, 12, QFont::Normal,
                          Theme::heading, true));
  c->addWidget(hint);
}

void ExportView::redrawCopies() {
  copiesRows_->sync(exports_);
  std::optional<QString> failed = copiesError_;
  // A failure of the copies themselves is named first; failing that, the reason the volume list is
  // missing, since no copy can be asked for without it.
  if (!failed && st_.unavailable(AppState::List::volumes)) failed = st_.loadError(AppState::List::volumes);
  copiesFailure_->setNotice(failed ? AppState::failureNotice(QStringLiteral("your recent copies"), *failed, false)
                                   : QString());
  // "None yet." needs both no failure and no rows. Rows that did load stay visible next to a
  // failure notice, so one volume's error does not hide the other copies.
  noCopies_->setVisible(!failed && copiesRows_->rowCount() == 0);
  copiesList_->setVisible(copiesRows_->rowCount() > 0);
  fitList();
}

}  // namespace vornvale
