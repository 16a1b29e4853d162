// The signed-in main view: sidebar (brand, section rows, account box) beside
// the chosen section's screen.
#pragma once

#include <QLabel>
#include <QVariant>
#include <QWidget>

#include <vector>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/Shell.hpp"
#include "desktop/macos/components/Bar.hpp"
#include "desktop/macos/components/Labels.hpp"
#include "desktop/macos/components/Shapes.hpp"

class QVBoxLayout;

namespace vornvale {

class PlanLine;
class SectionRow;

class MainView : public QWidget {
  Q_OBJECT
 public:
  explicit MainView(AppState& st, QWidget* parent = nullptr);

  Section section() const { return section_; }
  void setSection(Section s);
  // The sections listed in the sidebar, in order.
  std::vector<Section> listed() const;
  QWidget* screen() const { return screen_; }

  // The account box's texts.
  QLabel* capacityLabel() const { return capacity_; }
  QLabel* planLabel() const { return plan_; }
  QLabel* engineLabel() const { return engine_; }
  Dot* engineDot() const { return engineDot_; }
  QLabel* emailLabel() const { return email_; }
  QLabel* versionLabel() const { return version_; }
  Bar* capacityBar() const { return bar_; }

  // "Vornvale <app>", with " · agent <agent>" when that differs and is set.
  static QString versionLine(const QString& app, const QString& agent);
  // "Engine running", "Engine <status>" or "Engine not set up".
  static QString engineLine(const AppState& st);

 private:
  void rebuildRows();
  void updateBox();
  void onNavigate(const QVariant& object);

  AppState& st_;
  Section section_;
  QVBoxLayout* rows_;
  std::vector<SectionRow*> rowWidgets_;
  std::vector<Section> listed_;
  QWidget* screenHost_;
  QWidget* screen_ = nullptr;
  QLabel* plan_;
  ElidedLabel* capacity_;
  PlanLine* planLine_;
  Bar* bar_;
  Dot* engineDot_;
  ElidedLabel* engine_;
  ElidedLabel* email_;
  ElidedLabel* version_;
};

}  // namespace vornvale
