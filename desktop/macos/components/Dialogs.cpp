/*
 * Asks the user questions through modal alerts. The confirm, typedConfirm and showSecret calls
 * build an Alert, hand it to alertRunner() and judge the answer by button index, so the order of
 * an alert's buttons is part of the contract. The runner they get counts the alert as open and
 * passes it on to a replaceable runner held in one shared slot, which by default opens an
 * AlertDialog. The dialog runs its own event loop and reports the chosen index and the field
 * texts.
 */
#include "desktop/macos/components/Dialogs.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Brand.hpp"

namespace vornvale {

namespace {

class DialogRunner final : public AlertRunner {
 public:
  AlertAnswer run(const Alert& alert) override { return AlertDialog::exec(alert); }
};

// Returns the slot by reference so that setAlertRunner can assign to it; the default runner is
// made on first use.
std::shared_ptr<AlertRunner>& currentRunner() {
  static std::shared_ptr<AlertRunner> r = std::make_shared<DialogRunner>();
  return r;
}

}  // namespace

// Allocated once and not deleted, so the reference stays valid even while other statics are being
// destroyed at exit.
OpenAlerts& OpenAlerts::instance() {
  static OpenAlerts* open = new OpenAlerts;
  return *open;
}

// Runs the current runner (kept alive while its alert is up) and counts the
// alert as open meanwhile.
class CountedRunner final : public AlertRunner {
 public:
  AlertAnswer run(const Alert& alert) override {
    // A copy of the pointer, since the nested event loop may run code that calls setAlertRunner
    // and empties the slot.
    const std::shared_ptr<AlertRunner> runner = currentRunner();
    OpenAlerts& open = OpenAlerts::instance();
    ++open.count_;
    // Counts down in a destructor, so the count is also restored if run() throws. With one alert
    // opened over another the count goes 2, 1, 0, and only the last step emits the signal.
    struct Closing {
      OpenAlerts& open;
      ~Closing() {
        if (--open.count_ == 0) emit open.allClosed();
      }
    } closing{open};
    return runner->run(alert);
  }
};

AlertRunner& alertRunner() {
  static CountedRunner counted;
  return counted;
}

std::shared_ptr<AlertRunner> setAlertRunner(std::shared_ptr<AlertRunner> runner) {
  // Copied out before the slot is overwritten, so the caller can put the previous runner back
  // later.
  auto old = currentRunner();
  currentRunner() = runner ? std::move(runner) : std::make_shared<DialogRunner>();
  return old;
}

// ---- the alert window --------------------------------------------------

AlertDialog::AlertDialog(const Alert& alert, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString());
  setModal(true);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(16);
  outer->addWidget(new BrandMark(48), 0, Qt::AlignTop);

  auto* col = new QVBoxLayout;
  col->setSpacing(10);
  outer->addLayout(col, 1);

  // The dialog keeps within the screen: its texts wrap to a width that fits;
  // a word (a long name) wider than that is cut in the middle in the first
  // line, and wraps anywhere in the text under it (which may hold a secret
  // that must show whole).
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
  // The subtracted numbers are the left margin, the mark, the spacing, the right margin and 24 to
  // spare, 128 in all. A screen 600 wide gives 472; one 1440 wide gives 1312, held to 520.
  const int textWidth = std::clamp(screenWidth - 20 - 48 - 16 - 20 - 24, 200, 520);
  setMaximumWidth(screenWidth);

  auto* message = new QLabel(this);
  message->setTextFormat(Qt::PlainText);
  // The font is set before the text because the eliding below measures with the label's metrics.
  message->setFont(themeFont(14, QFont::Bold));
  message->setText(elideLongWords(displayText(alert.message), message->fontMetrics(), textWidth));
  message->setMaximumWidth(textWidth);
  message->setWordWrap(true);
  message->setObjectName(QStringLiteral("message"));
  col->addWidget(message);

  if (!alert.informative.isEmpty()) {
    auto* info = new QLabel(this);
    info->setTextFormat(Qt::PlainText);
    info->setFont(themeFont(12));
    info->setText(breakLongWords(displayText(alert.informative, true), info->fontMetrics(), textWidth));
    info->setWordWrap(true);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    info->setMaximumWidth(textWidth);
    info->setObjectName(QStringLiteral("informative"));
    // Keeps a short text from folding into a narrow column, but stays at or below the maximum
    // width on a small screen.
    info->setMinimumWidth(std::min(300, textWidth));
    col->addWidget(info);
  }

  // Fields are kept in the alert's order, which is the order answer() reports their texts in.
  for (const AlertField& f : alert.fields) {
    auto* e = new QLineEdit(this);
    e->setPlaceholderText(f.placeholder);
    e->setText(f.text);
    e->setFixedSize(f.width, f.height);
    col->addWidget(e);
    fields_.push_back(e);
  }

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  // The first button is the default and sits at the trailing end.
  buttons_.resize(alert.buttons.size());
  // Added last to first, so for "Delete" and "Cancel" the row reads Cancel, Delete. Because
  // buttons_ was sized beforehand, each button still lands at its own index in the alert. With no
  // buttons the loop starts at -1 and does nothing.
  for (int i = static_cast<int>(alert.buttons.size()) - 1; i >= 0; --i) {
    const AlertButton& b = alert.buttons[static_cast<std::size_t>(i)];
    auto* pb = new QPushButton(b.title, this);
    // Without this, QDialog would let whichever button has the focus take over as the default for
    // Return.
    pb->setAutoDefault(false);
    if (i == 0) pb->setDefault(true);
    if (b.destructive) {
      QPalette pal = pb->palette();
      pal.setColor(QPalette::ButtonText, qcolor(Theme::danger));
      pb->setPalette(pal);
      pb->setProperty("destructive", true);
    }
    connect(pb, &QPushButton::clicked, this, [this, i, role = b.role] {
      // Must be set before the dialog closes: reject() emits rejected(), and the handler below
      // leaves the choice alone only when it is already made.
      chosen_ = i;
      if (role == AlertButton::Role::accept)
        QDialog::accept();
      else
        QDialog::reject();
    });
    row->addWidget(pb);
    buttons_[static_cast<std::size_t>(i)] = pb;
  }
  col->addSpacing(6);
  col->addLayout(row);
  if (!fields_.empty()) fields_.front()->setFocus();

  // Escape answers with the first cancelling button, as a click on it would.
  connect(this, &QDialog::rejected, this, [this, alert] {
    if (chosen_ >= 0) return;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
      if (alert.buttons[i].role == AlertButton::Role::reject) {
        chosen_ = static_cast<int>(i);
        return;
      }
  });
}

AlertAnswer AlertDialog::answer() const {
  AlertAnswer a;
  a.button = chosen_;
  for (QLineEdit* e : fields_) a.fieldTexts << e->text();
  return a;
}

AlertAnswer AlertDialog::exec(const Alert& alert) {
  // The dialog lives on the stack as a child of the active window, so that window must not be
  // deleted until this returns; OpenAlerts lets such deletions wait.
  AlertDialog d(alert, QApplication::activeWindow());
  // Qualified because the static exec(const Alert&) hides QDialog's. Its result code is ignored,
  // as the answer carries the button index.
  d.QDialog::exec();
  return d.answer();
}

// ---- the three dialogs -------------------------------------------------

Alert confirmAlert(const QString& title, const QString& message, const QString& verb, bool destructive) {
  Alert a;
  a.message = title;
  a.informative = message;
  // The verb has to stay at index 0, which is what confirm() tests for.
  a.buttons = {{verb, AlertButton::Role::accept, destructive},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  return a;
}

Alert typedConfirmAlert(const QString& title, const QString& message, const QString& word, const QString& verb) {
  Alert a;
  a.message = title;
  // The dialog does not check the word itself; the verb button stays enabled and typedConfirm()
  // compares the text afterwards.
  a.informative = message + QStringLiteral("\n\nType ") + word + QStringLiteral(" to continue.");
  a.fields = {AlertField{QString(), 200, 24, QString()}};
  a.buttons = {{verb, AlertButton::Role::accept, true},
               {QStringLiteral("Cancel"), AlertButton::Role::reject, false}};
  return a;
}

Alert secretAlert(const QString& what, const QString& secret) {
  Alert a;
  a.message = QStringLiteral("Your ") + what;
  a.informative = QStringLiteral("Shown once. Without it the data cannot be read, by anyone.\n\n") + secret;
  // Both buttons accept, so the role cannot tell them apart; showSecret() goes by the index, 0 for
  // "Copy".
  a.buttons = {{QStringLiteral("Copy"), AlertButton::Role::accept, false},
               {QStringLiteral("I have saved it"), AlertButton::Role::accept, false}};
  return a;
}

bool confirm(const QString& title, const QString& message, const QString& verb, bool destructive) {
  return alertRunner().run(confirmAlert(title, message, verb, destructive)).button == 0;
}

bool typedConfirm(const QString& title, const QString& message, const QString& word, const QString& verb) {
  const AlertAnswer a = alertRunner().run(typedConfirmAlert(title, message, word, verb));
  // The emptiness test guards front() against a runner that answers without any field texts.
  return a.button == 0 && !a.fieldTexts.isEmpty() && a.fieldTexts.front() == word;
}

void showSecret(const QString& what, const QString& secret) {
  for (;;) {
    const AlertAnswer a = alertRunner().run(secretAlert(what, secret));
    if (a.button != 0) return;
    if (QClipboard* cb = QGuiApplication::clipboard()) {
      cb->clear();
      cb->setText(secret);
    }
  }
}

}  // namespace vornvale
