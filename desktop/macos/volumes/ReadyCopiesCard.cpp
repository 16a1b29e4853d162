/*
 * Lists the copies the state reports as ready and offers to turn each into a volume or discard it.
 * Two state fields drive the card separately: readyCopies rebuilds the rows, and loadErrors shows
 * or hides the failure notice, so a failed load does not by itself clear the rows. The buttons
 * pass their copy's record to promote or discard, which pick the target through chooseReadyCopy
 * and leave the rest to the shared copy actions.
 */
#include "desktop/macos/volumes/ReadyCopiesCard.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "desktop/macos/volumes/CopyActions.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

QString readyCopyDetail(const Json& copy) {
  const QString when = str(copy, "rewind_to");
  // A copy without a rewind_to moment still gets a full sentence: a source named "photos" reads
  // "photos as it was at a chosen moment · fully copied".
  return str(copy, "source_name") + QStringLiteral(" as it was ") +
         (when.isEmpty() ? QStringLiteral("at a chosen moment") : longDate(when)) + QStringLiteral(" \u00b7 fully copied");
}

ReadyCopiesCard::ReadyCopiesCard(AppState& st, QWidget* parent) : Card(false, parent), st_(st) {
  setObjectName(QStringLiteral("readyCopiesCard"));
  content()->addWidget(new SectionTitle(QStringLiteral("Copies ready to become volumes"), false));
  // A failed load says so, with what was last loaded below it.
  failure_ = new LoadFailure([this] { st_.refreshCopies(); });
  content()->addWidget(failure_);
  rows_ = new QWidget(this);
  auto* l = new QVBoxLayout(rows_);
  l->setContentsMargins(0, 0, 0, 0);
  content()->addWidget(rows_);
  st_.onChange(this, {AppState::Field::readyCopies}, [this] { rebuild(); });
  st_.onChange(this, {AppState::Field::loadErrors}, [this] { showFailure(); });
  // Both parts are drawn once from the state as it is now, since a load may have ended or failed
  // before this card was made.
  rebuild();
  showFailure();
}

void ReadyCopiesCard::promote(const Json& copy, std::function<void()> done) {
  // The first text tells what promoting will do. The second begins with a space because it
  // continues a sentence that starts with a name.
  promoteCopy(st_, chooseReadyCopy(st_, copy),
              {QStringLiteral("It becomes an ordinary volume with its own history from now on. Click Mount on "
                              "it afterwards to start it on this Mac."),
               QStringLiteral(" is a volume now; click Mount to start it on this Mac.")},
              {}, std::move(done));
}

void ReadyCopiesCard::discard(const Json& copy, std::function<void()> done) {
  discardCopy(st_, chooseReadyCopy(st_, copy), {}, std::move(done));
}

void ReadyCopiesCard::showFailure() {
  // An empty notice means there is nothing to report, and hides the whole failure widget rather
  // than leaving a blank one above the rows.
  const QString notice = st_.loadNotice(AppState::List::copies, QStringLiteral("the copies ready to become volumes"));
  failure_->setNotice(notice);
  failure_->setVisible(!notice.isEmpty());
}

void ReadyCopiesCard::rebuild() {
  clearLayout(rows_->layout());
  // Both lists point into the rows just cleared, so they are emptied with them and refilled in
  // step: the same index in each belongs to the same copy.
  promote_.clear();
  discard_.clear();
  for (const Json& c : st_.readyCopies()) {
    auto* row = new QHBoxLayout;
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // Whole where it wraps; a name without a break is cut in the middle
    // (whole in its tooltip) rather than widening the screen.
    text->addWidget(new NameLabel(str(c, "name"), 13, QFont::DemiBold, Theme::heading, true));
    text->addWidget(wrappedLabel(readyCopyDetail(c), 12, QFont::Normal, Theme::text, false));
    row->addLayout(text, 1);
    auto* promote = new Button(QStringLiteral("Make it a volume"), PrimaryButtonStyle{32});
    auto* discard = new Button(QStringLiteral("Discard"), DangerButtonStyle{});
    // The record is captured by value, as the loop's reference points into the state's list, which
    // may change before the click. The explicit this-> is needed because the local button
    // variables hide the methods of the same name.
    connect(promote, &QPushButton::clicked, this, [this, c] { this->promote(c); });
    connect(discard, &QPushButton::clicked, this, [this, c] { this->discard(c); });
    row->addWidget(promote, 0, Qt::AlignVCenter);
    row->addWidget(discard, 0, Qt::AlignVCenter);
    promote_.push_back(promote);
    discard_.push_back(discard);
    static_cast<QVBoxLayout*>(rows_->layout())->addLayout(row);
  }
}

}  // namespace vornvale
