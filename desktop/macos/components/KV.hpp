// A key and its value on one ruled row.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace vornvale {

// One key and value row with a line along its bottom.
class KV : public QWidget {
  Q_OBJECT
 public:
  KV(const QString& k, const QString& v, bool dark, QWidget* parent = nullptr);
  void setValue(const QString& v);
  QLabel* key() const { return k_; }
  QLabel* value() const { return v_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool dark_;
  QLabel* k_;
  QLabel* v_;
};

}  // namespace vornvale
