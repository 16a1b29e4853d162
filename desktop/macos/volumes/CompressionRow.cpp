#include "desktop/macos/volumes/CompressionRow.hpp"

#include <QHBoxLayout>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/CompressionPicker.hpp"
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {

// An algorithm without case, its level as a number; no level counts while
// compression is off.
const DrawnSetting kCompression{
    "volumes.compression", QStringLiteral("its upload compression"),
    [](const Json& s) {
      return compressionLabel(vorn::text::findMember(s, "compression"), vorn::text::findMember(s, "level"));
    },
    {{"compression", vorn::text::Compare::Fold},
     {"level", vorn::text::Compare::Number, {},
      [](const Json& kept) {
        return !vorn::text::sameValue(asObject(kept).value("compression", Json()), "off", vorn::text::Compare::Fold);
      }}}};

}  // namespace

const DrawnSetting& compressionSetting() { return kCompression; }

CompressionRow::CompressionRow(AppState& st, QWidget* parent) : SettingRow(st, kCompression, parent) {
  QHBoxLayout* header = panelHeader(content(), QStringLiteral("Upload compression"));
  save_ = new Button(QStringLiteral("Save"), SecondaryButtonStyle{28, false}, this);
  header->addWidget(save_);
  picker_ = new CompressionPicker(this);
  content()->addWidget(picker_);
  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  appliance_ = wrappedLabel(QString(), 12, QFont::Normal, Theme::warn, false, this);
  line->addWidget(appliance_, 1);
  restart_ = new Button(QStringLiteral("Restart appliance"), SecondaryButtonStyle{28, false}, this);
  line->addWidget(restart_);
  content()->addLayout(line);
  savings_ = richLabel(13, Theme::heading, this);
  content()->addWidget(savings_);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(restart_, &QPushButton::clicked, this, [this] { restart(); });
  finish();
}

void CompressionRow::setInputs(std::int64_t id, const Json& volume, const Json& stats, bool loaded) {
  take(id, volume);
  stats_ = stats;
  loaded_ = loaded;
  load();
  redraw();
}

void CompressionRow::load() {
  if (!unread(compressionSavedKey(id_, volume_))) return;
  // A save not given back yet stays drawn as saved.
  if (!saving()) {
    const CompressionSetting s = loadedCompression(volume_);
    picker_->setAlg(s.alg);
    picker_->setLevel(s.level);
  }
  fetch();
}

void CompressionRow::fetch() { read(); }

void CompressionRow::took() {
  const Json* alg = vorn::text::findMember(details_, "compression");
  if (alg && alg->is_string()) picker_->setAlg(QString::fromStdString(alg->get<std::string>()));
  if (const Json* level = vorn::text::findMember(details_, "level"); level && level->is_number_integer())
    picker_->setLevel(level->get<std::int64_t>());
}

void CompressionRow::save() {
  act(QStringLiteral("Save the upload compression"), "volumes.compression.set", compressionSetParams(id_, picker_->alg(), picker_->level()), 60, QString(),
      [this](const Json& reply) {
        details_ = asObject(reply);
        note_ = compressionNote(details_);
      },
      true, true);
}

void CompressionRow::restart() {
  const std::int64_t id = id_;
  const Json params = {{"container", str(asObject(vorn::text::findMember(volume_, "appliance")), "container").toStdString()},
                       {"volume_id", id},
                       {"name", str(volume_, "name").toStdString()}};
  act(QStringLiteral("Restart appliance"), "appliance.restart", params, 3900, QStringLiteral("appliance restarted with the new compression"),
      [this, id](const Json&) {
        note_.reset();
        // The appliance reports the new setting once it is up again.
        QPointer<CompressionRow> self(this);
        st_.scheduler().later(3.0, this, [self, id] {
          if (self && self->id_ == id) self->fetch();
        });
      },
      false);
}

void CompressionRow::redraw() {
  const bool busy = st_.busy();
  // While an action runs the picker waits with the buttons: a choice made
  // then could not be sent, and would stand beside the note of the save
  // before it as if it were saved.
  picker_->setEnabled(!busy);
  save_->setEnabled(!busy);
  restart_->setEnabled(!busy);
  const ApplianceLine line = compressionApplianceLine(details_);
  appliance_->setVisible(line.kind != ApplianceLine::Kind::none);
  appliance_->setText(line.text);
  appliance_->setFont(themeFont(line.kind == ApplianceLine::Kind::restart ? 12 : 11));
  setLabelColor(appliance_, qcolor(line.kind == ApplianceLine::Kind::restart ? Theme::warn : Theme::muted));
  const QString container = str(asObject(vorn::text::findMember(volume_, "appliance")), "container");
  restart_->setVisible(line.kind == ApplianceLine::Kind::restart && !container.isEmpty());
  const auto savings = vornvale::savingsLine(stats_, loaded_);
  savings_->setVisible(savings.has_value());
  if (savings) {
    savings_->setText(runs({{savings->bold, true}, {savings->rest, false}}));
    savings_->setFont(themeFont(savings->measured ? 13 : 11));
    setLabelColor(savings_, qcolor(savings->measured ? Theme::heading : Theme::muted));
  }
  SettingRow::redraw();
}

}  // namespace vornvale
