/*
 * Draws the form for a new volume and sends it to be created. The chosen size and share type live
 * in size_ and proto_, and the other answers are held by their widgets; redraw() brings slider,
 * texts and the Create button in line with these and with the state's plan and busy flag. create()
 * takes a snapshot through form(), stops with a message if the plan or the form rules it out, and
 * otherwise calls volumes.create. The reply closes the sheet, refreshes the state, then selects
 * the new volume and, where asked, mounts it. The reply can arrive after the sheet is gone, so it
 * reaches the sheet through a guarded pointer.
 */
#include "desktop/macos/volumes/NewVolumeSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>
#include <QVariantMap>

#include <algorithm>
#include <climits>

#include "desktop/macos/core/Navigator.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/UserMessage.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/volumes/CompressionPicker.hpp"
#include "desktop/macos/volumes/WritebackPicker.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

constexpr Rgb kChosenBg{234, 244, 239};

// One share type to choose: a title over a subtitle on a rounded card.
class ShareCard : public QWidget {
 public:
  // The card never marks itself chosen: it reports the click, and the sheet's setProto() then sets
  // all three cards, so two can't be chosen at once. The click function is called unchecked and
  // must not be empty.
  ShareCard(const QString& title, const QString& subtitle, std::function<void()> click, QWidget* parent)
      : QWidget(parent), click_(std::move(click)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 12, 12, 12);
    l->setSpacing(2);
    l->addWidget(makeLabel(title, 14, QFont::Bold, Theme::heading, false, this));
    l->addWidget(makeLabel(subtitle, 12, QFont::Normal, Theme::text, false, this));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  // Only stores and repaints, without calling click_, so setProto() can set the cards from inside
  // a click without starting another.
  void setChosen(bool c) {
    chosen_ = c;
    update();
  }
  bool chosen() const { return chosen_; }

 protected:
  // Acts on the press, not the release, and on the left button alone.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) click_();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of half a pixel keeps the one-pixel outline whole: on a card 100 wide the path
    // runs from 0.5 to 99.5, so the pen covers 0 to 100 and is not cut at the edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(path, qcolor(chosen_ ? kChosenBg : Theme::panel));
    if (chosen_) {
      p.setPen(QPen(qcolor(Theme::accent), 1));
      p.drawPath(path);
    }
  }

 private:
  std::function<void()> click_;
  bool chosen_ = false;
};

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  return makeLabel(text, 13, QFont::DemiBold, Theme::heading, false, parent);
}

}  // namespace

// Widgets come first, connections after them, and setProto() last. Setting up the slider's range
// moves its value, which would overwrite size_ if valueChanged were already connected.
NewVolumeSheet::NewVolumeSheet(AppState& st, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), st_(st), dismiss_(std::move(dismiss)) {
  setObjectName(QStringLiteral("newVolume"));
  setFixedWidth(640);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, qcolor(Theme::bg));
  setPalette(pal);
  setAutoFillBackground(true);
  // The form scrolls; the error and the buttons stay below it, so the sheet
  // fits a window or screen shorter than the form and "Create volume" stays
  // in reach.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_, 1);
  body_ = new QWidget;
  body_->setPalette(pal);
  body_->setAutoFillBackground(true);
  // body_ is made without a parent; the scroll area takes ownership here. Labels and fields made
  // below with the sheet as parent move under body_ when its layout takes them, and so scroll with
  // it.
  scroll_->setWidget(body_);
  auto* col = new QVBoxLayout(body_);
  col->setContentsMargins(24, 24, 24, 8);
  col->setSpacing(16);
  installWheelGuard();

  col->addWidget(makeLabel(QStringLiteral("New volume"), 22, QFont::Bold, Theme::heading, false, this));
  col->addWidget(makeLabel(QStringLiteral("It appears in Finder as soon as it's created."), 13, QFont::Normal,
                           Theme::text, false, this));
  col->addWidget(fieldLabel(QStringLiteral("Name"), this));
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(QStringLiteral("Documents"));
  name_->setFont(themeFont(13));
  col->addWidget(name_);

  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(fieldLabel(QStringLiteral("Size"), this));
  sizeRow->addStretch(1);
  sizeLabel_ = makeLabel(QString(), 13, QFont::Normal, Theme::heading, true, this);
  sizeRow->addWidget(sizeLabel_);
  col->addLayout(sizeRow);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  // A placeholder range; redraw() sets the real maximum from the plan at the end of the
  // constructor.
  slider_->setMinimum(1);
  slider_->setMaximum(2);
  col->addWidget(slider_);
  plan_ = makeLabel(QString(), 12, QFont::Normal, Theme::text, false, this);
  plan_->setWordWrap(true);
  col->addWidget(plan_);

  col->addWidget(fieldLabel(QStringLiteral("Share"), this));
  auto* shareRow = new QHBoxLayout;
  shareRow->setSpacing(10);
  const QString shareValues[] = {QStringLiteral("smb"), QStringLiteral("nfs"), QStringLiteral("iscsi")};
  const QString shareTitles[] = {QStringLiteral("SMB"), QStringLiteral("NFS"), QStringLiteral("iSCSI")};
  const QString shareSubs[] = {QStringLiteral("Finder, recommended"), QStringLiteral("Served to your network"),
                               QStringLiteral("Served to your network")};
  for (int i = 0; i < 3; ++i) {
    // The value is copied into the lambda because shareValues is gone once the constructor
    // returns.
    shares_[i] = new ShareCard(shareTitles[i], shareSubs[i], [this, v = shareValues[i]] { setProto(v); }, this);
    shareRow->addWidget(shares_[i], 1);
  }
  col->addLayout(shareRow);

  col->addWidget(fieldLabel(QStringLiteral("Where the blocks live"), this));
  auto* storeRow = new QHBoxLayout;
  stores_ = new QComboBox(this);
  stores_->setFont(themeFont(13));
  stores_->setMaximumWidth(420);
  // The width follows the minimum length of 24 characters, not the longest store name, so a long
  // name can't push the row wider than the sheet.
  stores_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  stores_->setMinimumContentsLength(24);
  // Each entry carries its store's tag as its data, which form() reads back as storeID.
  for (const auto& [tag, text] : storeEntries(st_.stores())) addNameItem(stores_, text, QVariant::fromValue<qint64>(tag), 380);
  storeRow->addWidget(stores_, 1);
  addStore_ = new Button(QStringLiteral("Add a store\u2026"), SecondaryButtonStyle{28, false}, this);
  storeRow->addWidget(addStore_);
  col->addLayout(storeRow);

  col->addWidget(fieldLabel(QStringLiteral("Upload compression"), this));
  compression_ = new CompressionPicker(this);
  col->addWidget(compression_);
  col->addWidget(fieldLabel(QStringLiteral("Upload timing"), this));
  writeback_ = new WritebackPicker(true, this);
  col->addWidget(writeback_);

  mount_ = new QCheckBox(this);
  mount_->setChecked(true);
  mount_->setFont(themeFont(13));
  col->addWidget(mount_);

  auto* encBox = new RoundedFill(12, Theme::panel2, this);
  auto* el = new QVBoxLayout(encBox);
  el->setContentsMargins(12, 12, 12, 12);
  el->setSpacing(8);
  encrypt_ = new QCheckBox(QStringLiteral("Encrypt with a key only I hold"), encBox);
  encrypt_->setFont(themeFont(14, QFont::DemiBold));
  el->addWidget(encrypt_);
  encryptNote_ = makeLabel(QString(), 12, QFont::Normal, Theme::text, false, encBox);
  encryptNote_->setWordWrap(true);
  el->addWidget(encryptNote_);
  col->addWidget(encBox);

  footer_ = new QWidget(this);
  auto* foot = new QVBoxLayout(footer_);
  foot->setContentsMargins(24, 8, 24, 24);
  foot->setSpacing(16);
  errorLabel_ = makeLabel(QString(), 13, QFont::Normal, Theme::danger, false, footer_);
  errorLabel_->setWordWrap(true);
  errorLabel_->setVisible(false);
  foot->addWidget(errorLabel_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new Button(QStringLiteral("Cancel"), SecondaryButtonStyle{44, false}, footer_);
  create_ = new Button(QStringLiteral("Create volume"), PrimaryButtonStyle{44}, footer_);
  // Return is the sheet's default, non-destructive action.
  create_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(create_);
  foot->addLayout(buttons);
  outer->addWidget(footer_);

  connect(name_, &QLineEdit::textChanged, this, [this] { redraw(); });
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    size_ = v;
    redraw();
  });
  connect(encrypt_, &QCheckBox::toggled, this, [this] { redraw(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { dismiss_(); });
  connect(addStore_, &QPushButton::clicked, this, [this] {
    // What follows the dismissal uses only the Navigator singleton and no member of the sheet.
    dismiss_();
    Navigator::instance().post(QVariantMap{{QStringLiteral("section"), QStringLiteral("storage")}});
  });
  connect(create_, &QPushButton::clicked, this, [this] { create(); });
  using F = AppState::Field;
  st_.onChange(this, {F::account, F::auth, F::volumes, F::busy, F::loadErrors}, [this] { redraw(); });
  // Marks the initial share type's card and does the first redraw(), which touches widgets from
  // the whole form, so it has to stay after the last of them is made.
  setProto(proto_);
}

// Size comes from size_ and not from the slider, which may show a smaller, clamped value.
// mountHere is the box's state even while the box is hidden for NFS or iSCSI, so it has to be read
// together with proto.
NewVolumeForm NewVolumeSheet::form() const {
  NewVolumeForm f;
  f.name = name_->text();
  f.size = size_;
  f.proto = proto_;
  f.encrypt = encrypt_->isChecked();
  f.mountHere = mount_->isChecked();
  f.storeID = stores_->currentData().toLongLong();
  f.compAlg = compression_->alg();
  f.compLevel = compression_->level();
  f.wbProfile = writeback_->profile();
  return f;
}

// The values stand in the same order as the cards made in the constructor, index for index; a new
// share type has to be added in both places. A value outside the list leaves no card chosen.
void NewVolumeSheet::setProto(const QString& proto) {
  proto_ = proto;
  const QString values[] = {QStringLiteral("smb"), QStringLiteral("nfs"), QStringLiteral("iscsi")};
  for (int i = 0; i < 3; ++i) static_cast<ShareCard*>(shares_[i])->setChosen(values[i] == proto_);
  redraw();
}

void NewVolumeSheet::redraw() {
  const Plan plan = planOf(st_);
  // The slider shows the size within its range; the size itself stays as it
  // is until the slider is moved (10 GB at first, also on a smaller plan).
  const QSignalBlocker block(slider_);
  // The signal blocker matters here: lowering the maximum can move the slider, and valueChanged
  // would then overwrite size_ and call redraw() again. With a size of 10 and a maximum of 5, the
  // slider stands at 5 while the label and form() keep 10. The clamp needs an upper bound of at
  // least 1, so sliderMax() must not give less. The cap at INT_MAX is there because a slider holds
  // an int.
  slider_->setMaximum(static_cast<int>(std::min<std::int64_t>(sliderMax(plan), INT_MAX)));
  slider_->setValue(static_cast<int>(std::clamp<double>(size_, 1, slider_->maximum())));
  sizeLabel_->setText(QString::number(static_cast<std::int64_t>(size_)) + QStringLiteral(" GB"));
  const Label line = planLine(plan);
  plan_->setText(line.text);
  setLabelColor(plan_, qcolor(line.color));
  // Hiding the box leaves its check as it was, so going to NFS and back to SMB brings back the
  // earlier choice.
  mount_->setVisible(proto_ == QLatin1String("smb"));
  mount_->setText(mountSwitchText(name_->text()));
  const bool enc = encrypt_->isChecked();
  encryptNote_->setText(enc ? QStringLiteral("The key file is created on this Mac at ~/.vorn/vorn-<name>.key when the "
                                             "volume first starts. Vornvale never sees it. If it's lost, the data "
                                             "can't be read.")
                            : QStringLiteral("The vault stores the volume with its own key."));
  setLabelColor(encryptNote_, qcolor(enc ? Theme::danger : Theme::text));
  // keyPressEvent() reads this same enabled state, so Return is held back while the app is busy
  // too.
  create_->setEnabled(!st_.busy());
}

// Passing no error clears the text and hides the label, which then takes no room in the footer.
void NewVolumeSheet::setError(std::optional<QString> e) {
  error_ = std::move(e);
  errorLabel_->setText(displayText(error_.value_or(QString()), true));
  errorLabel_->setVisible(error_.has_value());
}

void NewVolumeSheet::create() {
  const NewVolumeForm f = form();
  // A refusal ends here with nothing sent, and the form keeps its entries for another try.
  if (auto refusal = createRefusal(f, planOf(st_))) {
    setError(refusal);
    return;
  }
  setError(std::nullopt);
  // Parameters, name and the mount choice are fixed before the call, so later edits in the form,
  // or its closing, don't change what the reply acts on.
  const Json params = createParams(f);
  const QString n = trimSpacesTabs(f.name);
  const bool mountAfter = mountsAfterCreate(f);
  QPointer<NewVolumeSheet> self(this);
  QPointer<AppState> st(&st_);
  // The volume does not exist yet: the rule only passes it on.
  actOn(st_, "Create volume", nothingListed(n), [&](const Target&) {
    sent_ = true;
    // The enclosing lambda holds create()'s locals by reference and so must run before create()
    // returns. The reply's lambda runs later and therefore copies what it needs.
    st_.call("volumes.create", params, 300, &st_, [self, st, n, mountAfter](RPCResult r) {
      const bool unknown = !r && unknownOutcome(r.error().message);
      // sent_ goes back to false on success and on a plain failure. It stays true when the outcome
      // is unknown, since the volume may have been created after all.
      if (self) self->sent_ = unknown;
      // Told where it outlives the sheet, which the agent's loss replaces.
      if (unknown) st->show(r.error().description());
      if (!r) {
        if (self) self->setError(r.error().description());
        return;
      }
      const std::int64_t id = idOf(asObject(*r), "id");
      st->show(QStringLiteral("Created ") + n);
      // With the sheet gone there is no dismiss_ to call, so the state's own flag for showing it
      // is cleared instead.
      if (self)
        self->dismiss_();
      else
        st->setShowNewVolume(false);
      // Selecting waits for the refresh, so that the state has been read again after the creation.
      // The state is checked anew because it may be gone by then.
      st->refresh([st, id, n, mountAfter] {
        if (!st) return;
        st->setSelectedVolume(id);
        if (mountAfter) st->deployAndMount(id, n);
      });
    });
  });
}

// Wrapped texts grow taller as the width shrinks, so the layouts are asked at the sheet's own
// width. The body's layout is asked rather than the scroll area, whose size hint is bounded and
// doesn't follow a long form.
int NewVolumeSheet::fullHeight() const {
  return body_->layout()->totalHeightForWidth(width()) + footer_->layout()->totalHeightForWidth(width());
}

// The smaller of the two limits counts: a window 900 high on a screen with 800 available gives
// 800. INT_MAX, with neither known, means no limit.
int NewVolumeSheet::roomHeight() const {
  int room = INT_MAX;
  // The window the sheet is shown over, and the screen.
  if (const QWidget* over = window()->parentWidget()) room = over->window()->height();
  if (const QScreen* s = screen()) room = std::min(room, s->availableGeometry().height());
  return room;
}

// The full height caps the minimum, so a short form is not forced taller than its content. If the
// footer takes 100, the minimum is 260, or the full height where that is less.
QSize NewVolumeSheet::minimumSizeHint() const {
  // The buttons and a few lines of the form.
  return {640, std::min(fullHeight(), footer_->layout()->totalHeightForWidth(width()) + 160)};
}

// A form needing 700 in a room of 600 asks for 600 and scrolls the rest; in a room of 900 it asks
// for 700.
QSize NewVolumeSheet::sizeHint() const { return {640, std::min(fullHeight(), roomHeight())}; }

// The sheet is a plain widget, and Qt presses a default button on Return only inside a dialog, so
// the key is handled here. Enter on the number pad carries KeypadModifier and is let through; with
// Shift or another modifier the key goes to the base class.
void NewVolumeSheet::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !(e->modifiers() & ~Qt::KeypadModifier)) {
    if (create_->isEnabled()) {
      // As the button's own press: the action holds it until its answer.
      PressScope pressed(create_);
      create_->click();
    }
    // Accepted even when the button is disabled, so that Return doesn't travel on to the parent
    // widget.
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace vornvale
