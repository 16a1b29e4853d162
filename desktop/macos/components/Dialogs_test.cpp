// confirm, typedConfirm and showSecret: through a scripted runner, and the
// alert window itself driven with key presses and clicks.
#include "desktop/macos/components/Dialogs.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

#include "desktop/macos/testing/ScriptedAlerts.hpp"
#include "desktop/macos/testing/UiTestApp.hpp"

namespace vornvale {
namespace {

using ScriptedRunner = testing::ScriptedAlerts;

// Puts a scripted runner in place of the dialog for each test, so answers come from a list and the
// alerts can be inspected afterwards. TearDown restores the runner found by SetUp, even when a
// test has installed another one in between.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureUiApp();
    runner_ = std::make_shared<ScriptedRunner>();
    old_ = setAlertRunner(runner_);
  }
  void TearDown() override { setAlertRunner(old_); }
  std::shared_ptr<ScriptedRunner> runner_;
  std::shared_ptr<AlertRunner> old_;
};

TEST_F(DialogsTest, ConfirmIsTrueOnlyForTheVerb) {
  // The -1 case is an alert closed without any button, which must count as a refusal.
  struct Case {
    int button;
    bool want;
  } cases[] = {{0, true}, {1, false}, {-1, false}};
  for (const Case& c : cases) {
    runner_->answers = {AlertAnswer{c.button, {}}};
    EXPECT_EQ(confirm("Remove db?", "It goes away.", "Remove", true), c.want) << c.button;
  }
  const Alert& a = runner_->shown.back();
  EXPECT_EQ(a.message, "Remove db?");
  EXPECT_EQ(a.informative, "It goes away.");
  ASSERT_EQ(a.buttons.size(), 2u);
  EXPECT_EQ(a.buttons[0].title, "Remove");
  EXPECT_TRUE(a.buttons[0].destructive);
  EXPECT_EQ(a.buttons[1].title, "Cancel");
  EXPECT_FALSE(a.buttons[1].destructive);
  // The first loop passes only true for the destructive flag, so the false value is checked on the
  // builder directly.
  EXPECT_FALSE(confirmAlert("t", "m", "Go", false).buttons[0].destructive);
}

TEST_F(DialogsTest, TypedConfirmNeedsTheWordExactly) {
  // The wrong words cover case, a space on either side, an empty field and a longer word that
  // starts with the right one. The Cancel row has the right word, showing that the word alone is
  // not enough.
  struct Case {
    const char* typed;
    int button;
    bool want;
  } cases[] = {
      {"DELETE", 0, true},  {"delete", 0, false}, {" DELETE", 0, false}, {"DELETE ", 0, false},
      {"", 0, false},       {"DELETE", 1, false}, {"DELETED", 0, false},
  };
  for (const Case& c : cases) {
    runner_->answers = {AlertAnswer{c.button, {QString::fromUtf8(c.typed)}}};
    EXPECT_EQ(typedConfirm("Delete db?", "All of it.", "DELETE", "Delete"), c.want) << '"' << c.typed << '"';
  }
  const Alert& a = runner_->shown.back();
  // The word is built into the instruction, so the text asks for the same word the comparison
  // uses.
  EXPECT_EQ(a.informative, "All of it.\n\nType DELETE to continue.");
  ASSERT_EQ(a.fields.size(), 1u);
  EXPECT_EQ(a.fields[0].width, 200);
  EXPECT_EQ(a.fields[0].height, 24);
  EXPECT_TRUE(a.buttons[0].destructive);
  EXPECT_EQ(a.buttons[1].title, "Cancel");
}

TEST_F(DialogsTest, ShowSecretCopiesOnEachCopyAndEndsOnSaved) {
  QClipboard* cb = QGuiApplication::clipboard();
  cb->setText("before");
  // Copy, Copy, then saved: three alerts in all, with the clipboard written after the first and
  // the second.
  runner_->answers = {AlertAnswer{0, {}}, AlertAnswer{0, {}}, AlertAnswer{1, {}}};
  std::vector<QString> seen;
  // Runs while an alert is up, before its answer is acted on, so it sees what the previous round
  // left on the clipboard. The first alert finds "before"; the second and third find the secret,
  // copied over "scribbled".
  runner_->during = [&](int) {
    seen.push_back(cb->text());
    cb->setText("scribbled");  // so that each Copy must put it back
  };
  showSecret("enrolment code (one use, 24 h)", "vorn-secret-123");
  ASSERT_EQ(runner_->shown.size(), 3u);
  EXPECT_EQ(seen, (std::vector<QString>{"before", "vorn-secret-123", "vorn-secret-123"}));
  EXPECT_EQ(cb->text(), "scribbled");  // "I have saved it" copies nothing
  const Alert& a = runner_->shown[0];
  EXPECT_EQ(a.message, "Your enrolment code (one use, 24 h)");
  EXPECT_EQ(a.informative, "Shown once. Without it the data cannot be read, by anyone.\n\nvorn-secret-123");
  EXPECT_EQ(a.buttons[0].title, "Copy");
  EXPECT_EQ(a.buttons[1].title, "I have saved it");
}

// ---- the window ---------------------------------------------------------

TEST_F(DialogsTest, AlertDialogShowsPlainTextAndRedDestructiveButton) {
  // The texts hold tags on purpose: a label that detected rich text would render them instead of
  // showing them.
  Alert a = typedConfirmAlert("<b>Delete</b> db?", "<i>All</i> of it.", "DELETE", "Delete");
  AlertDialog d(a);
  auto labels = d.findChildren<QLabel*>();
  int plain = 0;
  for (QLabel* l : labels)
    if (l->text().contains("<b>Delete</b>") || l->text().contains("<i>All</i>")) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
      ++plain;
    }
  // Checks that both labels were found; without the count, the format check in the loop could pass
  // by matching nothing.
  EXPECT_EQ(plain, 2);
  ASSERT_EQ(d.buttons().size(), 2u);
  EXPECT_EQ(d.buttons()[0]->text(), "Delete");
  EXPECT_TRUE(d.buttons()[0]->isDefault());
  EXPECT_EQ(d.buttons()[0]->palette().color(QPalette::ButtonText), qcolor(Theme::danger));
  EXPECT_NE(d.buttons()[1]->palette().color(QPalette::ButtonText), qcolor(Theme::danger));
  ASSERT_EQ(d.fields().size(), 1u);
  EXPECT_EQ(d.fields()[0]->size(), QSize(200, 24));
  EXPECT_TRUE(d.fields()[0]->text().isEmpty());
}
// A 300-character name keeps the dialog within the screen with its buttons
// on it: cut in the middle in the question, wrapping whole in the text under
// it.
TEST_F(DialogsTest, ALongNameKeepsTheDialogWithinTheScreen) {
  // Different letters at the two ends make it possible to tell that both survive when the middle
  // is cut.
  const QString name = QString(150, QLatin1Char('a')) + QString(150, QLatin1Char('z'));
  AlertDialog d(confirmAlert("Delete " + name + "?", "Everything in " + name + " goes.", "Delete", true));
  d.show();
  d.adjustSize();
  QApplication::processEvents();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(d.width(), screen.width());
  EXPECT_LE(d.sizeHint().width(), screen.width());
  // Maps each button's right edge into the dialog's coordinates. Together with the width check
  // above, this keeps the buttons within the screen's width.
  for (QPushButton* b : d.buttons()) EXPECT_LE(b->mapTo(&d, QPoint(b->width(), 0)).x(), d.width());
  auto* message = d.findChild<QLabel*>("message");
  auto* info = d.findChild<QLabel*>("informative");
  ASSERT_TRUE(message && info);
  EXPECT_TRUE(message->text().startsWith("Delete aaa"));
  // U+2026 is the ellipsis that marks the cut.
  EXPECT_TRUE(message->text().contains(QChar(0x2026)));
  EXPECT_TRUE(message->text().endsWith("zzz?"));
  // U+200B is the zero-width space, a place where a line may break. With those removed, the text
  // must equal the original, so nothing was dropped.
  EXPECT_EQ(QString(info->text()).remove(QChar(0x200B)), "Everything in " + name + " goes.");
}


TEST_F(DialogsTest, TypedConfirmThroughTheRealWindow) {
  setAlertRunner(nullptr);  // the app's own dialog
  // The last case types the right word and then presses Escape, so it must be refused because of
  // the button, not the text.
  struct Case {
    const char* typed;
    bool escape;
    bool want;
  } cases[] = {{"DELETE", false, true}, {"delete", false, false}, {"DELETE", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    bool drove = false;
    // Queued before typedConfirm() blocks, so it fires inside the dialog's own event loop, when
    // the window is up. The captured locals stay alive because typedConfirm() returns only after
    // the dialog has closed.
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
      // A failed ASSERT here leaves only the lambda, before drove is set; the check after the call
      // then reports it as well.
      ASSERT_NE(d, nullptr);
      QTest::keyClicks(d->fields()[0], QString::fromUtf8(c.typed));
      if (c.escape)
        QTest::keyClick(d, Qt::Key_Escape);
      else
        d->buttons()[0]->click();
      drove = true;
    });
    EXPECT_EQ(typedConfirm("Delete db?", "All of it.", "DELETE", "Delete"), c.want);
    EXPECT_TRUE(drove);
  }
}

TEST_F(DialogsTest, EscapeAnswersWithCancel) {
  AlertDialog d(confirmAlert("t", "m", "Go", false));
  // The key press is queued first because exec() below does not return until the dialog closes.
  QTimer::singleShot(0, [&] { QTest::keyClick(&d, Qt::Key_Escape); });
  d.QDialog::exec();
  // No button was clicked, so the index 1 comes from the dialog's search for the first button with
  // the reject role.
  EXPECT_EQ(d.answer().button, 1);
}

}  // namespace
}  // namespace vornvale
