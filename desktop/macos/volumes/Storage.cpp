/*
 * Builds the screen that lists the user's storage stores and lets them add, test and remove one.
 * Requests go out through the shared AppState, and their replies come back to guarded pointers,
 * since the view may be gone by then. The list is kept twice, here in stores_ and in AppState, and
 * the two are brought into step both after a load and when AppState reports a change. What is
 * typed in the add form goes into form_, which decides which buttons are enabled and is sent as
 * the body for testing and saving; the widgets are refilled from it when it changes in code.
 */
#include "desktop/macos/volumes/Storage.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>

#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/core/Workspace.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/components/Pill.hpp"
#include "desktop/macos/components/Shapes.hpp"
#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// The list request takes no parameters, so one empty object serves each load.
const Json kNoParams = Json::object();

// The amber of a store that is not verified yet.
constexpr Rgb kUnverifiedBg{251, 233, 198};


QLabel* wrapped(const QString& text, int px, Rgb color) {
  QLabel* l = makeLabel(text, px, QFont::Normal, color);
  l->setWordWrap(true);
  return l;
}


}  // namespace

// Builds the widgets first, then subscribes to AppState, and loads last. The order matters:
// showNotice, rebuildRows and updateButtons use widget pointers without checking them, so the
// widgets they touch must exist before a change or a reply can arrive.
StorageView::StorageView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("storage"));
  QVBoxLayout* col = scrollPage(this, QMargins(24, 24, 24, 24), 18);
  // The cards are parented to the scrolled page, not to the view itself, so that they move with
  // the scroll area's content.
  QWidget* page = col->parentWidget();
  col->addWidget(makeLabel(QStringLiteral("Storage"), 26, QFont::Bold, Theme::heading));
  col->addWidget(wrapped(QStringLiteral("Volumes live on Vornvale's hosted storage unless you choose one of your own S3 "
                                        "stores when you create them."),
                         13, Theme::text));
  failure_ = new LoadFailure([this] { load(); }, false, page);
  col->addWidget(failure_);

  auto* listCard = new Card(false, page);
  listCard->setObjectName(QStringLiteral("storesCard"));
  listCard->content()->addWidget(new SectionTitle(QStringLiteral("Your stores"), false));
  empty_ = makeLabel(QStringLiteral("None registered yet."), 13, QFont::Normal, Theme::text);
  listCard->content()->addWidget(empty_);
  rowsBox_ = new QWidget(listCard);
  rows_ = new QVBoxLayout(rowsBox_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(8);
  listCard->content()->addWidget(rowsBox_);
  col->addWidget(listCard);

  // This row and the form card take turns: showForm shows one and hides the other, depending on
  // adding_.
  addRow_ = new QWidget(page);
  auto* addLine = new QHBoxLayout(addRow_);
  addLine->setContentsMargins(0, 0, 0, 0);
  addLine->addStretch(1);
  addButton_ = new Button(QStringLiteral("+ Add a store"), PrimaryButtonStyle{36}, addRow_);
  addLine->addWidget(addButton_);
  col->addWidget(addRow_);
  connect(addButton_, &QPushButton::clicked, this, [this] { openForm(); });

  // formCard_ has to be set before buildForm runs, because the Escape shortcut made there is
  // attached to the card if it exists and to the whole view otherwise.
  formCard_ = new Card(false, page);
  formCard_->setObjectName(QStringLiteral("addStoreCard"));
  buildForm(formCard_->content());
  col->addWidget(formCard_);
  col->addStretch(1);

  // Both buttons depend on whether a request is running as well as on the fields, so a change of
  // busy must re-evaluate them.
  st_.onChange(this, {AppState::Field::busy}, [this] { updateButtons(); });
  // The refresh's stores and its failures, and the age of what is shown,
  // reach this screen too: it never shows an old list as current.
  st_.onChange(this, {AppState::Field::stores}, [this] {
    // A load from this view sets stores_ before it hands the same list to AppState, so the change
    // it causes ends here and the rows are not built twice. A list that came from elsewhere
    // differs and goes on to the rebuild.
    if (st_.stores() == stores_) return;
    stores_ = st_.stores();
    rebuildRows();
  });
  st_.onChange(this, {AppState::Field::loadErrors, AppState::Field::connected}, [this] { showNotice(); });
  rebuildRows();
  showForm();
  followRefresh(this, st_, [this](std::function<void()> done) { load(std::move(done)); });
  load();
}

// The form holds the access key and secret key as typed, so it is cleared when the view goes away
// and not just on cancel.
StorageView::~StorageView() { form_.clear(); }

// ---- list --------------------------------------------------------------

void StorageView::load(std::function<void()> done) {
  QPointer<StorageView> self(this);
  // Fetches the list and, on success, replaces both copies of it. On failure the error is recorded
  // and the rows stay; if this view has none, it takes over the list AppState holds. The optional
  // done runs last, when the screen already shows the outcome.
  st_.call("stores.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->stores_ = asObjectList(*r);
      self->error_.reset();
      self->st_.setStores(self->stores_);
    } else {
      self->error_ = r.error().description();
      // The last good list stays, marked as such.
      if (self->stores_.empty()) self->stores_ = self->st_.stores();
    }
    // The outcome must be stored before the next two calls, since both read it back from AppState:
    // showNotice for its text, and rebuildRows to decide whether an empty list may be called
    // empty. After a success error_ is unset, which records the load as good.
    self->st_.setLoadOutcome(AppState::List::stores, self->error_);
    self->showNotice();
    self->rebuildRows();
    if (done) done();
  });
}

void StorageView::showNotice() {
  failure_->setNotice(st_.loadNotice(AppState::List::stores, QStringLiteral("your stores")));
}

void StorageView::rebuildRows() {
  clearLayout(rows_);
  // These pointers belong to the rows just cleared, so they are dropped together with them. The
  // loop below adds one per store, which keeps removeButtons_[i] matched to stores_[i].
  removeButtons_.clear();
  // An empty list counts as "none registered" only if the list is available. If loading failed and
  // nothing is held, the label stays hidden and the notice speaks instead.
  empty_->setVisible(stores_.empty() && !st_.unavailable(AppState::List::stores));
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    const Json& s = stores_[i];
    auto* row = new QWidget(rowsBox_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setAlignment(Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(new ElidedLabel(str(s, "name"), 14, QFont::DemiBold, Theme::heading));
    const QString state = str(s, "state");
    // The state must match this word exactly. Whatever else the service reports is shown as it
    // came, in the warning colours.
    const bool verified = state == QLatin1String("verified");
    head->addWidget(new Pill(state, qcolor(verified ? Theme::okBg : kUnverifiedBg),
                             qcolor(verified ? Theme::okText : Theme::warn)));
    head->addStretch(1);
    text->addLayout(head);
    text->addWidget(new ElidedLabel(storeDetail(s), 11, QFont::Normal, Theme::text, true));
    if (const QString features = storeFeatures(s); !features.isEmpty())
      text->addWidget(new ElidedLabel(features, 11, QFont::Normal, Theme::muted));
    for (const QString& w : storeWarnings(s)) text->addWidget(wrapped(w, 11, Theme::warn));
    text->addWidget(makeLabel(storeVolumeCount(storeVolumes(s)), 11, QFont::Normal, Theme::text));
    line->addLayout(text, 1);
    auto* remove = new Button(QStringLiteral("Remove"), DangerButtonStyle{}, row);
    // A store in use cannot be removed: with 2 volumes the button is disabled, with 0 it is
    // enabled.
    remove->setEnabled(storeVolumes(s) == 0);
    // The row index is captured, not the store, so it holds good only while stores_ keeps this
    // order. Code that changes stores_ must call rebuildRows in the same step, as load and the
    // AppState subscription do.
    connect(remove, &QPushButton::clicked, this, [this, i] { this->remove(i); });
    line->addWidget(remove, 0, Qt::AlignTop);
    removeButtons_.push_back(remove);
    rows_->addWidget(row);
  }
}

void StorageView::remove(std::size_t row, std::function<void()> done) {
  // A click can carry an index from before the list shrank, so it is checked first: with 3 stores,
  // row 3 is refused. In that case done is not called.
  if (row >= stores_.size()) return;
  QPointer<StorageView> self(this);
  // Taken now; after the dialog it is looked for in the list as it is then.
  const Chosen chosen = choose(QStringLiteral("store"), stores_[row],
                               [self] { return self ? self->stores_ : JsonList{}; });
  auto ask = [&chosen] {
    return confirm(QStringLiteral("Remove store ") + chosen.target.name + QStringLiteral("?"),
                   QStringLiteral("Only a store no volume uses can be removed. The bucket and its contents are not "
                                  "touched."),
                   QStringLiteral("Remove"), true);
  };
  // The action captures AppState and the guarded pointer instead of this, because the view may be
  // closed while the confirmation is open.
  AppState& state = st_;
  const bool acted = actOn(st_, Action(QStringLiteral("Remove"), ask), chosen, [&state, self, done](const Target& t) {
    state.act("stores.delete", Json{{"store_id", t.id}}, 120, QStringLiteral("removed"), reloadAfterReply(self, done));
  });
  // If the action was not carried out, for instance because the user declined, no reply will come
  // to run done, so it is run here.
  if (!acted && done) done();
}

// ---- add-store form ----------------------------------------------------

void StorageView::buildForm(QVBoxLayout* into) {
  auto* head = new QHBoxLayout;
  head->addWidget(new SectionTitle(QStringLiteral("Add a store"), false));
  head->addStretch(1);
  guideButton_ = new Button(QStringLiteral("Amazon S3 setup guide"), SecondaryButtonStyle{28, false});
  guideButton_->setToolTip(
      QStringLiteral("Bucket type, ownership, versioning, Object Lock, encryption and the two identities, step by step"));
  connect(guideButton_, &QPushButton::clicked, this, [this] { openGuide(); });
  head->addWidget(guideButton_);
  into->addLayout(head);
  into->addWidget(wrapped(QStringLiteral("The bucket should have versioning and Object Lock on: that is what keeps "
                                         "history safe from deletion. Test connection checks it before anything is "
                                         "saved."),
                          12, Theme::text));

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  auto field = [](const QString& placeholder, bool mono) {
    auto* f = new QLineEdit;
    f->setPlaceholderText(placeholder);
    f->setFont(themeFont(mono ? 12 : 13, QFont::Normal, mono));
    return f;
  };
  nameField_ = field(QStringLiteral("my-aws"), false);
  providerPicker_ = new QComboBox;
  providerPicker_->setFixedWidth(240);
  // The visible label and the provider's key are stored together; the key is what form_ keeps and
  // what fillFields searches for.
  for (const StoreProvider& p : storeProviders()) providerPicker_->addItem(p.label, p.key);
  regionField_ = field(QStringLiteral("us-east-1"), false);
  regionField_->setFixedWidth(200);
  endpointField_ = field(QStringLiteral("https://\u2026"), true);
  bucketField_ = field(QStringLiteral("my-vornvale-bucket"), false);
  accessField_ = field(QString(), true);
  secretField_ = field(QString(), false);
  secretField_->setEchoMode(QLineEdit::Password);
  // The order here is the order on screen, as the loop counts grid rows from 0: Name is row 0,
  // Region row 2 and Secret key row 6.
  const std::pair<const char*, QWidget*> rows[] = {
      {"Name", nameField_},     {"Provider", providerPicker_}, {"Region", regionField_},
      {"Endpoint", endpointField_}, {"Bucket", bucketField_},  {"Access key", accessField_},
      {"Secret key", secretField_}};
  int r = 0;
  for (const auto& [label, w] : rows) {
    auto* l = new QLabel(QString::fromUtf8(label));
    l->setFont(themeFont(13));
    grid->addWidget(l, r, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The fields of no set width take the column's; the two of a set width
    // keep it, at the column's start.
    const bool fixedWidth = w == providerPicker_ || w == regionField_;
    grid->addWidget(w, r, 1, fixedWidth ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignVCenter);
    if (!fixedWidth) w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ++r;
  }
  grid->setColumnStretch(1, 1);
  into->addLayout(grid);

  probeBox_ = new RoundedFill(8, Theme::panel);
  probeLines_ = new QVBoxLayout(probeBox_);
  probeLines_->setContentsMargins(10, 10, 10, 10);
  probeLines_->setSpacing(3);
  into->addWidget(probeBox_);

  auto* buttons = new QHBoxLayout;
  cancelButton_ = new Button(QStringLiteral("Cancel"), SecondaryButtonStyle{36, false});
  buttons->addWidget(cancelButton_);
  buttons->addStretch(1);
  testButton_ = new Button(QStringLiteral("Test connection"), SecondaryButtonStyle{36, false});
  saveButton_ = new Button(QStringLiteral("Save store"), PrimaryButtonStyle{36});
  buttons->addWidget(testButton_);
  buttons->addWidget(saveButton_);
  into->addLayout(buttons);

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), formCard_ ? static_cast<QWidget*>(formCard_) : this);
  // With this context Escape works while the focus is on the card or on something inside it, and
  // leaves the key alone elsewhere in the window.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, [this] {
    if (adding_) cancelForm();
  });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelForm(); });
  connect(testButton_, &QPushButton::clicked, this, [this] { test(); });
  connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });

  // textEdited fires for typing but not for setText, so filling the fields from code does not
  // write back into form_.
  connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.name = t;
    updateButtons();
  });
  connect(bucketField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.bucket = t;
    updateButtons();
  });
  connect(endpointField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    form_.endpoint = t;
    updateButtons();
  });
  connect(accessField_, &QLineEdit::textEdited, this, [this](const QString& t) { form_.accessKey = t; });
  connect(secretField_, &QLineEdit::textEdited, this, [this](const QString& t) { form_.secretKey = t; });
  connect(regionField_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // Setting the region goes through form_, which may change the endpoint with it, so the
    // endpoint field is refreshed from form_ afterwards. Choosing a provider below works the same
    // way.
    form_.setRegion(t);
    endpointField_->setText(form_.endpoint);
    updateButtons();
  });
  connect(providerPicker_, &QComboBox::activated, this, [this](int index) {
    form_.setProvider(providerPicker_->itemData(index).toString());
    endpointField_->setText(form_.endpoint);
    updateButtons();
  });
  // This comes last because it also updates the probe box and the buttons, which must all have
  // been made by now.
  fillFields();
}

void StorageView::fillFields() {
  nameField_->setText(form_.name);
  // findData gives -1 for a key that is not in the picker, and the picker then shows no selection.
  providerPicker_->setCurrentIndex(providerPicker_->findData(form_.provider));
  regionField_->setText(form_.region);
  endpointField_->setText(form_.endpoint);
  bucketField_->setText(form_.bucket);
  accessField_->setText(form_.accessKey);
  secretField_->setText(form_.secretKey);
  updateProbe();
  updateButtons();
}

void StorageView::showForm() {
  addRow_->setVisible(!adding_);
  formCard_->setVisible(adding_);
}

void StorageView::openForm() {
  // The fields are not refilled here, as buildForm and cancelForm already leave them matching
  // form_.
  adding_ = true;
  showForm();
  nameField_->setFocus();
}

void StorageView::cancelForm() {
  // form_ is cleared before fillFields copies it into the widgets; the other way round, the old
  // text would stay on screen. A successful save closes the form through here too.
  form_.clear();
  adding_ = false;
  fillFields();
  showForm();
}

void StorageView::updateButtons() {
  testButton_->setEnabled(form_.canTest(st_.busy()));
  saveButton_->setEnabled(form_.canSave(st_.busy()));
}

void StorageView::updateProbe() {
  clearLayout(probeLines_);
  // An empty probe means there is no result to show, so the box is hidden rather than left as a
  // blank panel.
  probeBox_->setVisible(!form_.probe.empty());
  if (form_.probe.empty()) return;
  const bool verified = str(form_.probe, "state") == QLatin1String("verified");
  probeLines_->addWidget(makeLabel(probeHeadline(form_.probe), 13, QFont::DemiBold, verified ? Theme::ok : Theme::warn));
  for (const QString& line : probeCheckLines(form_.probe)) probeLines_->addWidget(wrapped(line, 11, Theme::text));
}

void StorageView::openGuide() {
  const QString link = storeGuideLink(st_.auth());
  // A link built from an address the service gave is opened only when safe;
  // otherwise it is shown for the user to judge.
  if (!openLinkIfSafe(link)) st_.show(link);
}

void StorageView::test(std::function<void()> done) {
  // The body is taken before the request starts, so typing while it runs does not alter what is
  // tested.
  const Json body = form_.body();
  QPointer<AppState> st(&st_);
  QPointer<StorageView> self(this);
  // A store not created yet is no listed record: the rule only passes it on.
  actOn(st_, "Test connection", nothingListed(form_.name), [&](const Target&) {
    st_.setBusy(true);
    // The reply is tied to AppState, not to this view, so the error is shown and busy is cleared
    // even if the view has closed meanwhile. The pointers and done are copied into the callback
    // because it outlives this function.
    st_.call("stores.probe", body, 180, &st_, [st, self, done](RPCResult r) {
      if (!r) st->show(r.error().description());
      st->setBusy(false);
      if (r && self) {
        // A reply that is not an object is treated as an empty result, which makes updateProbe
        // hide the box.
        self->form_.probe = r->is_object() ? *r : Json::object();
        self->updateProbe();
      }
      if (done) done();
    });
  });
}

void StorageView::save(std::function<void()> done) {
  const Json body = form_.body();
  // The text is composed now, since form_.name may have been edited or cleared by the time the
  // reply arrives.
  const QString notice = QStringLiteral("Store ") + form_.name + QStringLiteral(" saved; choose it when you create a volume.");
  QPointer<AppState> st(&st_);
  QPointer<StorageView> self(this);
  actOn(st_, "Save store", nothingListed(form_.name), [&](const Target&) {
    st_.setBusy(true);
    st_.call("stores.create", body, 180, &st_, [st, self, notice, done](RPCResult r) {
      if (!r) {
        st->show(r.error().description());
        // On failure the form stays open with its contents, so the user can correct it and try
        // again.
        st->setBusy(false);
        if (done) done();
        return;
      }
      st->show(notice);
      st->setBusy(false);
      // The store has been created even if the view is gone, so the notice above is shown first;
      // just the steps that touch widgets are skipped.
      if (!self) {
        if (done) done();
        return;
      }
      self->cancelForm();
      // The list is fetched again instead of adding a row by hand, so the new store appears as the
      // service describes it. load passes done on and runs it after the rows are rebuilt.
      self->load(done);
    });
  });
}

}  // namespace vornvale
