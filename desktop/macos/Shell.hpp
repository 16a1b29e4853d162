// The shell's sections (the main view's sidebar entries and the screen each
// one shows) and the navigation requests that switch between them. The
// screens of the main window and the menu-bar panel each have their own
// header: RootView (which chooses between AgentDownView, ConnectingView,
// FirstRunView and MainView), MenuBarView. Navigation requests are
// core/Navigator.hpp's.
//
// Every screen takes the one AppState and redraws through AppState::onChange;
// everything runs on the main thread.
#pragma once

#include <QVariant>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Navigator.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// ---- sections ----------------------------------------------------------

enum class Section { volumes, timetravel, policy, exportSection, storage, account, operatorSection, advanced };

const std::array<Section, 8>& allSections();
// The title, which is also the section's raw value ("Time travel").
QString sectionTitle(Section s);
// The sidebar symbol's name.
QString sectionSymbol(Section s);
// The section whose title is exactly `title`.
std::optional<Section> sectionFromTitle(const QString& title);
// The first section whose lower-cased title begins with the lower-cased
// value; volumes when the value is absent or matches nothing.
Section startSection(const std::optional<QString>& value);
// VORNVALE_START_SECTION, absent when unset.
std::optional<QString> startSectionSetting();
// Every section, Operator only when auth's "is_admin" is the boolean true.
std::vector<Section> visibleSections(const Json& auth);

// The screen shown for a section, and the new-volume sheet's content; the
// screens' own files provide them (a title alone until they exist).
QWidget* makeSectionScreen(Section s, AppState& st);
QWidget* makeNewVolumeSheet(AppState& st, std::function<void()> dismiss);

}  // namespace vornvale
