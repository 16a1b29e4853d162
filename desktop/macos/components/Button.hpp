// The push button in the theme's three styles, and the row height that
// goes with it.
#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

namespace vornvale {

// ---- button styles -----------------------------------------------------

struct PrimaryButtonStyle {
  int height;
};
struct SecondaryButtonStyle {
  int height;
  bool dark;
};
struct DangerButtonStyle {};

// A push button drawn in one of the three styles.
class Button : public QPushButton {
  Q_OBJECT
 public:
  enum class Kind { primary, secondary, danger };

  Button(const QString& label, PrimaryButtonStyle s, QWidget* parent = nullptr);
  Button(const QString& label, SecondaryButtonStyle s, QWidget* parent = nullptr);
  Button(const QString& label, DangerButtonStyle s, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  bool dark() const { return dark_; }
  // The danger style's height, the tallest a list row's buttons have.
  static constexpr int dangerHeight = 36;
  // Corner radius of the primary and secondary styles: 10 above 40 points, else 8.
  static int cornerRadius(int height) { return height > 40 ? 10 : 8; }
  QColor background() const;  // transparent for danger
  QColor labelColor() const;
  QColor border() const;      // transparent where there is none
  double opacity() const;     // pressed or not
  // Makes the button take the whole width offered.
  Button* wide();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  // A click or key press names this button as the control that asked
  // (Target.hpp's PressScope), so that an action it starts disables it
  // until its answer.
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  void init();
  Kind kind_;
  int height_;
  bool dark_ = false;
};

// Keeps a list row (a horizontal box) as tall as a danger button whether
// or not it holds buttons, so the rows of one list are alike in height.
void holdButtonHeight(QBoxLayout* row);

}  // namespace vornvale
