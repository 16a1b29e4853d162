// The rounded panel the screens group their content on.
#pragma once

#include <QColor>
#include <QVBoxLayout>
#include <QWidget>

namespace vornvale {

// A rounded panel that fills the width offered; content goes in content().
class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(bool dark, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return layout_; }
  bool dark() const { return dark_; }
  QColor background() const;
  QColor border() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QVBoxLayout* layout_;
};

}  // namespace vornvale
