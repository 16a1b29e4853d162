#include "desktop/macos/volumes/IscsiCard.hpp"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

#include "cli/internal/sys/path.hpp"
#include "cli/internal/sys/process.hpp"
#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/components/Spinner.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/volumes/SettingRow.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// The portal by its host and port (the port may come apart), and only while
// one is set; whether one is set in any spelling of yes or no.
Json portalIsSet(const Json& d) {
  return vorn::text::flag(d, "portal_is_set", vorn::text::Spellings::Words).value_or(false);
}
const DrawnSetting kPortal{
    "volumes.iscsi", QStringLiteral("its portal"),
    [](const Json& s) { return portalIsSet(s) == Json(true) ? str(s, "portal") : QStringLiteral("unset"); },
    {{"portal_is_set", vorn::text::Compare::Flag, portalIsSet},
     {"portal", vorn::text::Compare::Portal, {}, [](const Json& kept) { return portalIsSet(kept) == Json(true); },
      "port"}},
    // An empty portal clears it: which one the target then uses is the
    // service's.
    [](const Json& params) {
      const QString portal = str(params, "portal");
      if (portal.isEmpty()) return Json{{"portal_is_set", false}};
      return Json{{"portal_is_set", true}, {"portal", portal.toStdString()}};
    }};
// CHAP as the switch reads it: required unless said off; a value it cannot
// read is unknown, the same only as itself.
Json chapRequired(const Json& d) { return switchMember(d, "chap", vorn::text::chapRequired); }
const DrawnSetting kChap{
    "volumes.iscsi", QStringLiteral("its CHAP"),
    [](const Json& s) {
      return switchText(s, vorn::text::chapRequired, QStringLiteral("required"), QStringLiteral("off"));
    },
    {{"chap", vorn::text::Compare::Flag, chapRequired}}};

}  // namespace

const DrawnSetting& portalSetting() { return kPortal; }
const DrawnSetting& chapSetting() { return kChap; }

// ---- this Mac's address --------------------------------------------------

std::optional<QString> lanAddress() {
  const std::string ipconfig = vorn::sys::systemPath("/usr/sbin/ipconfig");
  if (QFileInfo(QString::fromStdString(ipconfig)).isExecutable()) {
    for (const char* iface : {"en0", "en1"}) {
      auto r = vorn::sys::run(vorn::sys::Context{}.withTimeout(std::chrono::seconds(10)),
                              vorn::sys::RunOptions{.argv = {ipconfig, "getifaddr", iface}});
      if (!r) continue;  // could not be started
      QStringDecoder utf8(QStringDecoder::Utf8);
      QString out = utf8(QByteArray::fromStdString(r->out));
      if (utf8.hasError()) out.clear();
      out = out.trimmed();
      if (!out.isEmpty()) return out;
    }
    return std::nullopt;
  }
  // No ipconfig here: the system's own interfaces.
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    const auto flags = i.flags();
    if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
        (flags & QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& e : i.addressEntries())
      if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.ip().isLoopback()) return e.ip().toString();
  }
  return std::nullopt;
}

// ---- the card ------------------------------------------------------------

namespace {

class Disclosure : public QWidget {
 public:
  Disclosure(const QString& title, QWidget* body, QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    auto* t = new QToolButton(this);
    t->setText(title);
    t->setCheckable(true);
    t->setArrowType(Qt::RightArrow);
    t->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    t->setAutoRaise(true);
    t->setFont(themeFont(13));
    l->addWidget(t, 0, Qt::AlignLeft);
    body->setParent(this);
    body->setVisible(false);
    l->addWidget(body);
    connect(t, &QToolButton::toggled, this, [t, body](bool open) {
      t->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      body->setVisible(open);
    });
  }
};

}  // namespace

IscsiCard::IscsiCard(AppState& st, QWidget* parent)
    : QWidget(parent), st_(st), portalMemory_(kPortal), chapMemory_(kChap) {
  setObjectName(QStringLiteral("iscsiCard"));
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  auto* panel = new Panel(10, this);
  frame->addWidget(panel);
  QVBoxLayout* col = panel->content();

  auto* head = new QHBoxLayout;
  head->addWidget(makeLabel(QStringLiteral("Connect over iSCSI"), 15, QFont::Bold, Theme::heading, false, panel));
  head->addStretch(1);
  head->addWidget(makeLabel(QStringLiteral("macOS has no built-in initiator: other machines connect to this Mac"), 11,
                            QFont::Normal, Theme::muted, false, panel));
  col->addLayout(head);
  spinner_ = new Spinner(16, panel);
  col->addWidget(spinner_);
  errorLabel_ = makeLabel(QString(), 12, QFont::Normal, Theme::danger, false, panel);
  errorLabel_->setWordWrap(true);
  col->addWidget(errorLabel_);

  details_ = new QWidget(panel);
  auto* dl = new QVBoxLayout(details_);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(10);
  dl->addWidget(row(QStringLiteral("Target"), &target_));
  dl->addWidget(row(QStringLiteral("Portal"), &portalValue_));
  dl->addWidget(row(QStringLiteral("LUN"), &lun_));

  auto* chapBox = new QHBoxLayout;
  chap_ = new QCheckBox(details_);
  chap_->setAccessibleName(QStringLiteral("Require CHAP"));
  chapBox->addWidget(chap_, 0, Qt::AlignTop);
  auto* chapTexts = new QVBoxLayout;
  chapTexts->setSpacing(2);
  chapTexts->addWidget(makeLabel(QStringLiteral("Require CHAP"), 13, QFont::DemiBold, Theme::heading, false, details_));
  chapText_ = makeLabel(QString(), 11, QFont::Normal, Theme::text, false, details_);
  chapText_->setWordWrap(true);
  chapTexts->addWidget(chapText_);
  chapBox->addLayout(chapTexts, 1);
  dl->addLayout(chapBox);

  chapRows_ = new QWidget(details_);
  auto* cl = new QVBoxLayout(chapRows_);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->setSpacing(10);
  QWidget* userRow = row(QStringLiteral("CHAP user"), &user_);
  userRow->setParent(chapRows_);
  cl->addWidget(userRow);
  auto* secretRow = new QWidget(chapRows_);
  auto* sl = new QHBoxLayout(secretRow);
  sl->setContentsMargins(0, 0, 0, 0);
  auto* secretCaption = makeLabel(QStringLiteral("CHAP secret"), 13, QFont::Normal, Theme::text, false, secretRow);
  secretCaption->setFixedWidth(110);
  sl->addWidget(secretCaption);
  secretKnown_ = new QWidget(secretRow);
  auto* kl = new QHBoxLayout(secretKnown_);
  kl->setContentsMargins(0, 0, 0, 0);
  secret_ = makeLabel(QString(), 13, QFont::Normal, Theme::heading, true, secretKnown_);
  secret_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  kl->addWidget(secret_);
  secretToggle_ = new Button(QStringLiteral("Show"), SecondaryButtonStyle{26, false}, secretKnown_);
  auto* copySecretButton = new Button(QStringLiteral("Copy"), SecondaryButtonStyle{26, false}, secretKnown_);
  kl->addWidget(secretToggle_);
  kl->addWidget(copySecretButton);
  secretRemark_ = makeLabel(QStringLiteral("from the appliance's log"), 11, QFont::Normal, Theme::muted, false,
                            secretKnown_);
  kl->addWidget(secretRemark_);
  sl->addWidget(secretKnown_);
  secretUnknown_ = makeLabel(QStringLiteral("only in the appliance's log; redeploy it to adopt an issued secret"), 12,
                             QFont::Normal, Theme::warn, false, secretRow);
  sl->addWidget(secretUnknown_);
  sl->addStretch(1);
  cl->addWidget(secretRow);
  dl->addWidget(chapRows_);

  auto* portalRow = new QHBoxLayout;
  portalRow->setSpacing(8);
  portalRow->addWidget(
      makeLabel(QStringLiteral("Portal for other machines"), 13, QFont::Normal, Theme::text, false, details_));
  portal_ = new QLineEdit(details_);
  portal_->setPlaceholderText(QStringLiteral("192.168.1.20"));
  portal_->setFixedWidth(200);
  portal_->setFont(themeFont(12, QFont::Normal, true));
  portalRow->addWidget(portal_);
  auto* lanButton = new Button(QStringLiteral("This Mac's address"), SecondaryButtonStyle{28, false}, details_);
  auto* saveButton = new Button(QStringLiteral("Save"), PrimaryButtonStyle{28}, details_);
  portalRow->addWidget(lanButton);
  portalRow->addWidget(saveButton);
  portalRow->addStretch(1);
  dl->addLayout(portalRow);

  auto lines = [this](QLabel** text, const char* os) {
    auto* body = new QWidget;
    auto* bl = new QVBoxLayout(body);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(6);
    auto* fill = new RoundedFill(6, Theme::bg, body);
    auto* fl = new QVBoxLayout(fill);
    fl->setContentsMargins(8, 8, 8, 8);
    *text = makeLabel(QString(), 11, QFont::Normal, Theme::heading, true, fill);
    (*text)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    (*text)->setWordWrap(true);
    fl->addWidget(*text);
    bl->addWidget(fill);
    auto* copy = new Button(QStringLiteral("Copy all"), SecondaryButtonStyle{26, false}, body);
    bl->addWidget(copy, 0, Qt::AlignLeft);
    connect(copy, &QPushButton::clicked, this, [this, os] { copyLines(os); });
    return body;
  };
  QWidget* linuxBody = lines(&linux_, "linux");
  dl->addWidget(new Disclosure(QStringLiteral("Linux"), linuxBody, details_));
  QWidget* windowsBody = lines(&windows_, "windows");
  dl->addWidget(new Disclosure(QStringLiteral("Windows (PowerShell as Administrator)"), windowsBody, details_));
  notes_ = new QVBoxLayout;
  notes_->setSpacing(4);
  dl->addLayout(notes_);
  col->addWidget(details_);

  connect(chap_, &QCheckBox::clicked, this, [this](bool on) {
    // The switch is the control that asked: it waits for the answer.
    PressScope pressed(chap_);
    setChap(on);
  });
  connect(secretToggle_, &QPushButton::clicked, this, [this] { toggleSecret(); });
  connect(copySecretButton, &QPushButton::clicked, this, [this] { copySecret(); });
  connect(lanButton, &QPushButton::clicked, this, [this] { useLanAddress(); });
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
  redraw();
}

QWidget* IscsiCard::row(const QString& label, QLabel** value) {
  auto* w = new QWidget(details_);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  auto* caption = makeLabel(label, 13, QFont::Normal, Theme::text, false, w);
  caption->setFixedWidth(110);
  l->addWidget(caption);
  auto* v = new ElidedLabel(QString(), 13, QFont::Normal, Theme::heading, true, w);
  v->setTextInteractionFlags(Qt::TextSelectableByMouse);
  *value = v;
  l->addWidget(v, 0);
  auto* copy = new Button(QStringLiteral("Copy"), SecondaryButtonStyle{26, false}, w);
  l->addWidget(copy);
  l->addStretch(1);
  connect(copy, &QPushButton::clicked, this, [this, label] { copyRow(label); });
  return w;
}

void IscsiCard::setVolumeID(std::int64_t id) {
  if (started_ && id == id_) return;
  started_ = true;
  id_ = id;
  // Nothing of the last volume stays: not its target, not its secret.
  d_ = Json::object();
  portalMemory_.forget();
  chapMemory_.forget();
  readings_.stop();
  error_.reset();
  localSecret_.reset();
  showSecret_ = false;
  portal_->clear();
  redraw();
  load();
}

void IscsiCard::load() {
  const std::int64_t id = id_;
  QPointer<IscsiCard> self(this);
  reading_ = true;
  st_.call("volumes.iscsi", Json{{"volume_id", id}}, 60, this, [self, id](RPCResult r) {
    if (!self) return;
    self->reading_ = false;
    if (self->id_ != id) return;
    if (!r) {
      self->error_ = r.error().description();
      self->redraw();
      self->followSave();
      return;
    }
    self->takeReading(asObject(*r));
    self->error_.reset();
    self->redraw();
    self->followSave();
    if (!str(self->d_, "chap_password").isEmpty()) return;
    self->st_.call("volumes.iscsi.local", Json{{"volume_id", id}}, 60, self, [self, id](RPCResult lr) {
      if (!lr || !self || self->id_ != id) return;
      const QString s = str(asObject(*lr), "chap_password");
      self->localSecret_ = s.isEmpty() ? std::nullopt : std::optional<QString>(s);
      self->redraw();
    });
  });
}

void IscsiCard::followSave() {
  readings_.next(
      st_.scheduler(), this, [this] { return portalMemory_.waiting() || chapMemory_.waiting(); },
      [this] { return reading_; }, [this] { load(); },
      // The last reading for the save has come: what the service gave stands.
      [this] {
        portalMemory_.expire();
        chapMemory_.expire();
      });
}

Json IscsiCard::kept() const {
  Json k = portalMemory_.shown();
  k.update(chapMemory_.shown());
  return k;
}

void IscsiCard::takeReading(const Json& reading, const DrawnSetting* refused) {
  const bool first = d_.empty();
  const Json portalBefore = portalMemory_.shown();
  d_ = reading;
  for (SettingMemory* memory : {&portalMemory_, &chapMemory_}) {
    const DrawnSetting& setting = memory == &portalMemory_ ? kPortal : kChap;
    const Json now = settingIn(setting, reading);
    const Json before = memory->shown();
    if (&setting == refused) {
      memory->refused(now);
      continue;
    }
    // A save not given back yet: drawn as saved while the reading leaves it
    // out; once it gives it, as the service holds it, said (once) where that
    // is not what was saved.
    switch (memory->take(now)) {
      case SettingMemory::Took::keptSaved:
        d_ = shownAfterSave(d_, memory->shown());
        break;
      case SettingMemory::Took::notAsSaved:
        if (!sameShown(setting, before, memory->shown()))
          st_.show(notAsSaved(setting, memory->shown(), memory->ownSave()));
        break;
      default:
        break;
    }
  }
  // What the user types stays while the portal is drawn as before.
  if (first || !sameShown(kPortal, portalBefore, portalMemory_.shown())) {
    const bool set = vorn::text::flag(d_, "portal_is_set", vorn::text::Spellings::Boolean).value_or(false);
    portal_->setText(set ? str(d_, "portal") : QString());
  }
}

void IscsiCard::tookSetting(std::int64_t id, const std::shared_ptr<std::optional<Json>>& now,
                            const DrawnSetting& refused) {
  if (id_ != id || !*now) return;
  takeReading(**now, &refused);
  redraw();
}

void IscsiCard::saved(bool chap, const Json& params, const Json& reply) {
  const DrawnSetting& setting = chap ? kChap : kPortal;
  const DrawnSetting& other = chap ? kPortal : kChap;
  SettingMemory& memory = chap ? chapMemory_ : portalMemory_;
  SettingMemory& otherMemory = chap ? portalMemory_ : chapMemory_;
  // The setting saved is the one confirmed; of the other, what the reply
  // says. The target's port stays as last read unless the reply gives it.
  const Json set = settingSaved(setting, params, reply);
  const bool given = givesSetting(setting, set, settingIn(setting, reply));
  memory.saved(set, given);
  if (const Json of = settingIn(other, reply); givesSetting(other, of, of)) otherMemory.take(of);
  if (!given) {
    // Read until a reading gives it, a while at most.
    readings_.start();
    followSave();
  }
  Json shown = kept();
  // A port the reply leaves out stays as last read.
  if (const Json* port = vorn::text::findMember(d_, "port"); port && !shown.contains("port")) shown["port"] = *port;
  d_ = shownAfterSave(reply, shown);
}

void IscsiCard::setChap(bool on) {
  // Taken now: the dialog's event loop may give this card another volume.
  // Switched only over CHAP as the card drew it.
  auto now = std::make_shared<std::optional<Json>>();
  const Chosen chosen = chooseSetting(st_, chooseVolume(st_, id_).target.record, chapMemory_, kChap, now);
  QPointer<IscsiCard> self(this);
  if (const auto why = stillConfirming(chosen.target.name, kChap, chapMemory_)) {
    st_.show(*why);
    redraw();  // the switch shows what the details say
    return;
  }
  auto ask = [on] {
    return on || confirm(QStringLiteral("Turn CHAP off?"),
                         QStringLiteral("The target becomes open: any machine that can reach the portal can log in "
                                        "and read and write this volume, with no password. Use it on a network you "
                                        "trust."),
                         QStringLiteral("Turn off"), true);
  };
  const std::int64_t id = id_;
  AppState& state = st_;
  auto dropped = [self, id, now] {
    if (self) self->tookSetting(id, now, kChap);
  };
  const bool acted = actOn(st_, Action(QStringLiteral("Require CHAP"), ask), chosen, [self, &state, id, on, now](const Target&) {
    if (self && self->id_ == id && *now) self->chapMemory_.reread(settingIn(kChap, **now));
    if (self) self->redraw();
    QPointer<AppState> st(&state);
    state.setBusy(true);
    state.call("volumes.iscsi.set", Json{{"volume_id", id}, {"chap", on}}, 90, &state, [self, st, id, on](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
        st->setBusy(false);
        return;
      }
      st->show(on ? QStringLiteral("CHAP is on again.") : QStringLiteral("CHAP is off: the target is open."));
      st->setBusy(false);
      if (self && self->id_ == id) {
        self->saved(true, Json{{"chap", on}}, *r);
        self->redraw();
      }
    });
  }, dropped);
  if (!acted && self) self->redraw();  // the switch shows what the details say
}

void IscsiCard::save() {
  const QString t = trimSpacesTabs(portal_->text());
  const QString notice = portalSaveNotice(t);
  const std::int64_t id = id_;
  QPointer<IscsiCard> self(this);
  QPointer<AppState> st(&st_);
  // Saved only over the portal as the card drew it.
  auto now = std::make_shared<std::optional<Json>>();
  const Chosen chosen = chooseSetting(st_, chooseVolume(st_, id).target.record, portalMemory_, kPortal, now);
  if (const auto why = stillConfirming(chosen.target.name, kPortal, portalMemory_)) {
    st_.show(*why);
    return;
  }
  auto dropped = [self, id, now] {
    if (self) self->tookSetting(id, now, kPortal);
  };
  actOn(st_, "Save the iSCSI portal", chosen, [self, st, id, t, notice, now](const Target&) {
    if (!st) return;
    if (self && self->id_ == id && *now) self->portalMemory_.reread(settingIn(kPortal, **now));
    st->setBusy(true);
    st->call("volumes.iscsi.set", Json{{"volume_id", id}, {"portal", t.toStdString()}}, 60, st.data(),
             [self, st, id, t, notice](RPCResult r) {
               if (!r) {
                 st->show(r.error().description());
                 st->setBusy(false);
                 return;
               }
               st->show(notice);
               st->setBusy(false);
               if (self && self->id_ == id) {
                 self->saved(false, Json{{"portal", t.toStdString()}}, *r);
                 self->redraw();
               }
             });
  }, dropped);
}

void IscsiCard::useLanAddress() {
  if (auto a = lanAddress()) portal_->setText(*a);
}

void IscsiCard::toggleSecret() {
  showSecret_ = !showSecret_;
  redraw();
}

void IscsiCard::copySecret() {
  if (auto s = iscsiSecret(d_, localSecret_)) {
    workspace().copyText(*s, true);
    st_.show(QStringLiteral("Copied."));
  }
}

QString IscsiCard::rowValue(const QString& label) const {
  if (label == QLatin1String("Target")) return str(d_, "target");
  if (label == QLatin1String("Portal")) return portalRowValue(d_);
  if (label == QLatin1String("LUN")) return str(d_, "lun");
  if (label == QLatin1String("CHAP user")) return str(d_, "chap_user");
  return {};
}

void IscsiCard::copyRow(const QString& label) {
  workspace().copyText(copyPart(rowValue(label)), false);
  st_.show(QStringLiteral("Copied."));
}

QString IscsiCard::linesText(const char* os) const { return iscsiLines(d_, os, localSecret_, !showSecret_); }

void IscsiCard::copyLines(const char* os) {
  // The clipboard gets the lines with the secret itself, also while it is masked.
  const bool withSecret = secretFromLog(d_, localSecret_);
  workspace().copyText(iscsiLines(d_, os, localSecret_, false), withSecret);
  st_.show(QStringLiteral("Copied."));
}

void IscsiCard::redraw() {
  const bool has = !d_.empty();
  spinner_->setVisible(!has && !error_);
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(displayText(error_.value_or(QString()), true));
  details_->setVisible(has);
  static_cast<ElidedLabel*>(target_)->setFullText(rowValue(QStringLiteral("Target")));
  static_cast<ElidedLabel*>(portalValue_)->setFullText(rowValue(QStringLiteral("Portal")));
  static_cast<ElidedLabel*>(lun_)->setFullText(rowValue(QStringLiteral("LUN")));
  static_cast<ElidedLabel*>(user_)->setFullText(rowValue(QStringLiteral("CHAP user")));
  // CHAP as the change rule and `vorn volume iscsi` read it: on unless the
  // record says off; a value that says neither is unknown, and the switch
  // then offers to require it.
  const std::optional<bool> chap = vorn::text::chapRequired(d_);
  const bool on = chap.value_or(false);
  chap_->setChecked(on);
  chapText_->setText(!chap ? QStringLiteral("Unknown: the record does not say whether initiators must log in. Turn "
                                            "on to require CHAP.")
                     : on  ? QStringLiteral("Initiators log in with the user and secret below. Turn off for initiators "
                                            "without CHAP (Proxmox's iSCSI dialog).")
                           : QStringLiteral("Off: an open target, no login. Anyone who can reach the portal can read and "
                                            "write this volume."));
  setLabelColor(chapText_, qcolor(chap == false ? Theme::danger : !chap ? Theme::warn : Theme::text));
  chapRows_->setVisible(on);
  const auto secret = iscsiSecret(d_, localSecret_);
  secretKnown_->setVisible(secret.has_value());
  secretUnknown_->setVisible(!secret.has_value());
  secret_->setText(secret ? (showSecret_ ? *secret : maskedSecret()) : QString());
  secretToggle_->setText(showSecret_ ? QStringLiteral("Hide") : QStringLiteral("Show"));
  secretToggle_->updateGeometry();
  secretRemark_->setVisible(secretFromLog(d_, localSecret_));
  linux_->setText(linesText("linux"));
  windows_->setText(linesText("windows"));
  clearLayout(notes_);
  const Json* notes = vorn::text::findMember(d_, "notes");
  if (notes && notes->is_array())
    for (const Json& n : *notes) {
      QLabel* l = makeLabel(str(n), 11, QFont::Normal, Theme::text, false, details_);
      l->setWordWrap(true);
      notes_->addWidget(l);
    }
}

}  // namespace vornvale
