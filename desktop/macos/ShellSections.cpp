// Sections of the main view, the screen behind each, and the navigation
// requests that switch between them.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cstdlib>

#include "cli/internal/text/json.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/boards/Account.hpp"
#include "desktop/macos/boards/ExportView.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/operator/OperatorView.hpp"
#include "desktop/macos/timetravel/PolicyView.hpp"
#include "desktop/macos/timetravel/TimeTravel.hpp"
#include "desktop/macos/volumes/Advanced.hpp"
#include "desktop/macos/volumes/NewVolumeSheet.hpp"
#include "desktop/macos/volumes/Storage.hpp"
#include "desktop/macos/volumes/VolumesView.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// The order here is the order visibleSections returns and decides which title startSection matches
// first. A new section must be added to this list as well as to the enum, or the lookups and the
// visible list will miss it.
const std::array<Section, 8>& allSections() {
  static const std::array<Section, 8> all{Section::volumes,  Section::timetravel, Section::policy,
                                          Section::exportSection, Section::storage, Section::account,
                                          Section::operatorSection, Section::advanced};
  return all;
}

QString sectionTitle(Section s) {
  // Having no default lets the compiler warn when a new section lacks a title. The titles are also
  // lookup keys for sectionFromTitle and startSection, so rewording one changes which values those
  // accept.
  switch (s) {
    case Section::volumes: return QStringLiteral("Volumes");
    case Section::timetravel: return QStringLiteral("Time travel");
    case Section::policy: return QStringLiteral("History policy");
    case Section::exportSection: return QStringLiteral("Get a copy of my data");
    case Section::storage: return QStringLiteral("Storage");
    case Section::account: return QStringLiteral("Account & engine");
    case Section::operatorSection: return QStringLiteral("Operator");
    case Section::advanced: return QStringLiteral("Advanced");
  }
  return {};
}

QString sectionSymbol(Section s) {
  switch (s) {
    case Section::volumes: return QStringLiteral("externaldrive.fill");
    case Section::timetravel: return QStringLiteral("clock.arrow.circlepath");
    case Section::policy: return QStringLiteral("calendar.badge.clock");
    case Section::exportSection: return QStringLiteral("shippingbox");
    case Section::storage: return QStringLiteral("cylinder.split.1x2");
    case Section::account: return QStringLiteral("person.crop.circle");
    case Section::operatorSection: return QStringLiteral("server.rack");
    case Section::advanced: return QStringLiteral("terminal");
  }
  return {};
}

// Compares the whole title with case, unlike startSection: "Storage" is found, "storage" and
// "Stor" are not.
std::optional<Section> sectionFromTitle(const QString& title) {
  for (Section s : allSections())
    if (sectionTitle(s) == title) return s;
  return std::nullopt;
}

Section startSection(const std::optional<QString>& value) {
  if (!value) return Section::volumes;
  const QString want = value->toLower();
  // Matches the displayed title, not the enum name. "time" gives Time travel, and "a" gives
  // Account & engine because it is listed before Advanced. "policy" begins no title, the title
  // being "History policy", so it falls back to volumes; so does "newvolume", which startUp uses
  // to open the new-volume sheet.
  for (Section s : allSections())
    if (sectionTitle(s).toLower().startsWith(want)) return s;
  return Section::volumes;
}

std::optional<QString> startSectionSetting() {
  // Read from the environment on each call, with nothing cached.
  const char* v = std::getenv("VORNVALE_START_SECTION");
  if (!v) return std::nullopt;
  return QString::fromUtf8(v);
}

std::vector<Section> visibleSections(const Json& auth) {
  // When no admin flag can be read from auth, the user counts as not an operator and the Operator
  // entry stays out.
  const bool isOperator = vorn::text::adminFlag(auth).value_or(false);
  std::vector<Section> out;
  for (Section s : allSections())
    if (s != Section::operatorSection || isOperator) out.push_back(s);
  return out;
}

// ---- screens -----------------------------------------------------------

namespace {

// A screen that shows its title only, until its own file provides it.
QWidget* titleOnly(const QString& title) {
  // Created without a parent, so whoever receives it must place it in a layout or delete it.
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("placeholder"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(28, 28, 28, 28);
  l->addWidget(new SectionTitle(title, false));
  l->addStretch(1);
  return w;
}

}  // namespace

// Each call builds a new screen and hands it over without a parent. Nothing is kept here, so what
// should survive a switch of section has to live in the AppState.
QWidget* makeSectionScreen(Section s, AppState& st) {
  switch (s) {
    case Section::volumes: return new VolumesView(st);
    case Section::storage: return new StorageView(st);
    case Section::account: return new AccountView(st);
    case Section::exportSection: return new ExportView(st);
    case Section::timetravel: return new TimeTravelView(st);
    case Section::policy: return new PolicyView(st);
    case Section::advanced: return new AdvancedView(st);
    case Section::operatorSection: return new OperatorView(st, QStringLiteral("hubs"));
    default: return titleOnly(sectionTitle(s));
  }
}

QWidget* makeNewVolumeSheet(AppState& st, std::function<void()> dismiss) {
  // Moves the callback into the sheet, which uses it to ask its host to close; the caller owns the
  // returned widget.
  return new NewVolumeSheet(st, std::move(dismiss));
}

}  // namespace vornvale
