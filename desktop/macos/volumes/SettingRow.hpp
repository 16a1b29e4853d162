// What the volume card's three setting rows (upload compression, upload
// timing, space reclaim) share. The card hands each row its inputs on every
// redraw; a row loads its setting once per saved setting and keeps its own
// state.
//
// A row that is handed another volume forgets what it showed for the last
// one, and a reply that comes back for a volume the row no longer shows is
// dropped, so one volume's settings are never shown for, or saved to,
// another.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Target.hpp"
#include "desktop/macos/volumes/Widgets.hpp"
#include "desktop/macos/core/Lenient.hpp"

class QLabel;

namespace vornvale {

// A setting as a card drew it, which a save depends on: read with `read`
// (a method taking the volume's id), told as `what` ("its upload
// compression") with its value as `label` writes it from the reply.
struct DrawnSetting {
  const char* read;
  QString what;
  std::function<QString(const Json& details)> label;
};

// The volume `volume` as chosen with its setting as drawn (`drawn`, the
// details the card shows): right before sending, the setting is read again
// into `now`, and the save goes only while it still reads as drawn.
// Otherwise nothing is sent and the user is told what it is now. Details
// never read (empty) are not checked.
Chosen chooseSetting(AppState& st, const Json& volume, const Json& drawn, const DrawnSetting& setting,
                     std::shared_ptr<std::optional<Json>> now);

// What the three setting rows share: the volume shown, the setting as last
// read or saved (`details`), the note under the row, and how a setting is
// read and saved for that volume.
class SettingRow : public Panel {
 public:
  const Json& details() const { return details_; }
  const std::optional<QString>& note() const { return note_; }

 protected:
  explicit SettingRow(AppState& st, QWidget* parent);
  // Ends a row's construction: the note goes last, and the row follows busy.
  void finish();
  virtual void redraw() = 0;
  // Takes the volume to show; true when it is another one (what was shown
  // for the last one is forgotten).
  bool take(std::int64_t id, const Json& volume);
  // True once per saved setting, as told by its key.
  bool unread(const QString& key);
  // Reads the setting with `method`; for the volume still shown the reply
  // becomes `details`, then `loaded` runs and the row redraws.
  void read(const char* method, std::function<void()> loaded = {});
  // One action: busy, the call, the error's message as the notice on
  // failure. On success `notice` (when not empty), busy cleared, then, for
  // the volume still shown, `done` with the reply and a redraw; last a full
  // refresh when `refresh`. A save of a setting (`setting`) reads it again
  // first and sends only while it is as drawn; otherwise the row takes the
  // setting as it is now (`took`) and redraws.
  void act(const Action& action, const char* method, const Json& params, double timeout, const QString& notice,
           std::function<void(const Json& reply)> done, bool refresh = true, const DrawnSetting* setting = nullptr);
  // A save found the setting changed: the row's controls take it as it is now.
  virtual void took() {}

  AppState& st_;
  std::int64_t id_ = 0;
  Json volume_ = Json::object();
  QString loadedKey_;
  Json details_ = Json::object();
  std::optional<QString> note_;

 private:
  QLabel* noteLabel_ = nullptr;
};

}  // namespace vornvale
