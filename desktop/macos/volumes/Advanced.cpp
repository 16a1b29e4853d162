#include "desktop/macos/volumes/Advanced.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Dialogs.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/core/Theme.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Page.hpp"
#include "desktop/macos/volumes/Console.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

const Json kNoParams = Json::object();


// A list row: the name over the verb and path.
class MethodRow : public QWidget {
 public:
  explicit MethodRow(const Json& m) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(8, 5, 8, 5);
    l->setSpacing(1);
    l->addWidget(new ElidedLabel(str(m, "name"), 13, QFont::DemiBold, Theme::heading));
    l->addWidget(new ElidedLabel(str(m, "http") + QLatin1Char(' ') + str(m, "path"), 11, QFont::Normal, Theme::muted, true));
  }
};

// The operation list: its rows take the width the list shows (less the
// scroll bar once there is one), so their texts end in "…" where it can be
// seen rather than under the scroll bar.
class MethodList : public QListWidget {
 public:
  using QListWidget::QListWidget;

  void fitRows() {
    const int w = viewport()->width();
    for (int i = 0; i < count(); ++i) {
      QListWidgetItem* it = item(i);
      if (it->sizeHint().width() != w) it->setSizeHint(QSize(w, it->sizeHint().height()));
    }
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QListWidget::resizeEvent(e);
    fitRows();
  }
};

}  // namespace

AdvancedView::AdvancedView(AppState& st, QWidget* parent) : QWidget(parent), st_(st) {
  setObjectName(QStringLiteral("advanced"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  list_ = new MethodList(this);
  list_->setFixedWidth(300);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setResizeMode(QListView::Adjust);
  row->addWidget(list_);
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    pick(static_cast<std::size_t>(list_->row(item)));
  });

  auto* page = new Page(this);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(10);
  detail_ = new QWidget(page);
  auto* dl = new QVBoxLayout(detail_);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(10);
  col->addWidget(detail_, 1);
  row->addWidget(page, 1);

  // The JSON text outlives every pick.
  json_ = new QPlainTextEdit(QStringLiteral("{}"));
  json_->setFont(themeFont(12, QFont::Normal, true));
  json_->setFixedHeight(80);
  json_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; }").arg(qcolor(Theme::line).name()));

  rebuildDetail();
  load();
}

void AdvancedView::load(std::function<void()> done) {
  QPointer<AdvancedView> self(this);
  st_.call("methods.list", kNoParams, 60, this, [self, done](RPCResult r) {
    if (r) {
      self->methods_ = consoleMethods(*r, self->st_.auth());
      self->rebuildList();
    }
    if (done) done();
  });
}

void AdvancedView::rebuildList() {
  list_->clear();
  for (const Json& m : methods_) {
    auto* item = new QListWidgetItem(list_);
    auto* w = new MethodRow(m);
    // Rows take the list's width; their texts elide within it.
    item->setSizeHint(QSize(list_->viewport()->width(), w->sizeHint().height()));
    list_->setItemWidget(item, w);
  }
  // The rows may have brought the scroll bar.
  static_cast<MethodList*>(list_)->fitRows();
}

void AdvancedView::pick(std::size_t row) {
  if (row >= methods_.size()) return;
  picked_ = methods_[row];
  params_.clear();
  out_.clear();
  rebuildDetail();
}

void AdvancedView::setOut(QString text) {
  out_ = std::move(text);
  if (output_) output_->setText(displayText(out_, true));
}

void AdvancedView::rebuildDetail() {
  auto* dl = static_cast<QVBoxLayout*>(detail_->layout());
  // Keep the JSON editor; everything else is built for the pick.
  json_->setParent(nullptr);
  clearLayout(dl);
  fields_.clear();
  runButton_ = nullptr;
  output_ = nullptr;
  if (!picked_) {
    QLabel* hint = makeLabel(QStringLiteral("Every operation, as the vorn command sees it. Pick one."), 13,
                             QFont::Normal, Theme::text);
    hint->setWordWrap(true);
    dl->addWidget(hint);
    dl->addStretch(1);
    return;
  }
  const Json m = *picked_;
  QLabel* title = makeLabel(str(m, "name"), 20, QFont::Bold, Theme::heading);
  title->setWordWrap(true);
  dl->addWidget(title);
  QLabel* route = makeLabel(str(m, "http") + QLatin1Char(' ') + str(m, "path"), 12, QFont::Normal, Theme::text, true);
  route->setWordWrap(true);
  dl->addWidget(route);
  if (const Json* ps = vorn::text::findMember(m, "params"); ps && ps->is_array()) {
    for (const Json& p : *ps) {
      const QString name = str(p);
      auto* f = new QLineEdit;
      f->setPlaceholderText(name);
      f->setFont(themeFont(13));
      if (auto it = params_.find(name); it != params_.end()) f->setText(it->second);
      connect(f, &QLineEdit::textEdited, this, [this, name](const QString& t) { params_[name] = t; });
      dl->addWidget(f);
      fields_.push_back(f);
    }
  }
  dl->addWidget(makeLabel(QStringLiteral("Other parameters as JSON (query for GET/DELETE, body for POST):"), 12,
                          QFont::Normal, Theme::text));
  dl->addWidget(json_);
  auto* buttons = new QHBoxLayout;
  runButton_ = new Button(QStringLiteral("Run"), PrimaryButtonStyle{36});
  connect(runButton_, &QPushButton::clicked, this, [this] {
    if (picked_) run(*picked_);
  });
  buttons->addWidget(runButton_);
  buttons->addStretch(1);
  dl->addLayout(buttons);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  output_ = makeLabel(QString(), 11, QFont::Normal, Theme::text, true);
  output_->setText(displayText(out_, true));  // the tool's output keeps its lines
  output_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  output_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scroll->setWidget(output_);
  dl->addWidget(scroll, 1);
}

void AdvancedView::run(const Json& method, std::function<void()> done) {
  // What is sent is read before asking.
  const Json params = consoleParams(json_->toPlainText(), params_);
  const std::string name = str(method, "name").toStdString();
  // The operation and its parameters are what was typed, read before asking.
  auto ask = [&name] {
    return confirm(QStringLiteral("Run ") + QString::fromStdString(name) + QStringLiteral("?"),
                   QStringLiteral("This operation removes or destroys something. The API's own safeguards still "
                                  "apply."),
                   QStringLiteral("Run"), true);
  };
  const Action action(QStringLiteral("Run"), consoleNeedsConfirm(method) ? std::function<bool()>(ask) : nullptr);
  QPointer<AdvancedView> self(this);
  AppState& state = st_;
  // An operation typed in the console acts on nothing listed: the rule only passes it on.
  const bool acted = actOn(state, action, nothingListed(QString::fromStdString(name)), [&](const Target&) {
    if (!self) {
      if (done) done();
      return;
    }
    state.call(name, params, 600, self, [self, done](RPCResult r) {
      self->setOut(r ? consoleOutput(*r) : QStringLiteral("error: ") + r.error().description());
      if (done) done();
    });
  });
  if (!acted && done) done();
}

}  // namespace vornvale
