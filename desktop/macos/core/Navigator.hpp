// Navigation requests between screens: a screen asks for another section
// (time travel of a volume, storage) without knowing the shell that shows it.
#pragma once

#include <QObject>
#include <QVariant>

namespace vornvale {

// Navigation requests: posted on the main thread and delivered there, at
// once, to the listeners that exist then. The object is normally a
// QVariantMap with "section" ("timetravel", "storage") and, for time travel,
// "volume" (a qint64 id).
class Navigator : public QObject {
  Q_OBJECT
 public:
  static Navigator& instance();
  void post(const QVariant& object) { emit navigate(object); }

 signals:
  void navigate(const QVariant& object);
};

}  // namespace vornvale
