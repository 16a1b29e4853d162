// The "History policy" section: a volume's retention policy as three plan
// cards and six tier pickers, saved through the agent, and pinning the
// current moment as a restore point the policy never thins.
//
// The policy is the volume's, and others may change it: the screen reads it
// again with every refresh of the app (keeping unsaved edits, but noting
// what it read), says when what it shows is from once that is stale, and
// Save reads it once more right before sending, sending nothing when it is
// no longer the policy the edits started from.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "desktop/macos/core/FormVolume.hpp"
#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/timetravel/Policy.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class LoadFailure;
class PlanCard;

class PolicyView : public QWidget {
  Q_OBJECT
 public:
  explicit PolicyView(AppState& st, QWidget* parent = nullptr);

  // The volume the form works on, as listed now: the one chosen (at first
  // the first volume); nothing once it has left the list.
  std::optional<Json> volume() const;
  // Reads the volume's policy and shows it, unsaved edits replaced.
  void load(std::function<void()> done = {});
  // Reads it again after a refresh of the app: shown when nothing is being
  // edited (or the edits are what it now is); unsaved edits stay otherwise.
  void reread(std::function<void()> done = {});
  void save(std::function<void()> done = {});
  void pin(std::function<void()> done = {});
  void chooseVolume(std::int64_t id);
  void setValues(Policy v);
  void setTier(std::size_t tier, std::int64_t value);

  const Policy& values() const { return values_; }
  const Policy& saved() const { return saved_; }
  // The volume's policy as read last, if it was read.
  const std::optional<Policy>& read() const { return read_; }
  bool canSave() const;
  QComboBox* volumePicker() const { return picker_; }
  QComboBox* tierPicker(std::size_t i) const { return tiers_[i]; }
  QLabel* spanLabel(std::size_t i) const { return spans_[i]; }
  QLabel* planLabel() const { return plan_; }
  Button* saveButton() const { return save_; }
  Button* pinButton() const { return pin_; }
  PlanCard* planCard(std::size_t i) const { return cards_[i]; }
  LoadFailure* loadFailure() const { return failure_; }
  // "<name> no longer exists" while the chosen volume is gone.
  QLabel* goneLabel() const { return gone_; }

 private:
  void fillPicker();
  void redraw();
  void volumesChanged();
  void showNotice();
  // Notes a reading of the shown volume's policy: what it is, or why it
  // could not be read.
  void noteRead(const std::optional<Policy>& policy, const QString& failed);

  AppState& st_;
  FormVolume volume_;
  Policy values_ = standardPolicy();
  Policy saved_;  // the policy the edits start from: as read or written last
  std::optional<Policy> read_;    // the policy as read last (by a load, a refresh or a save)
  std::optional<QString> error_;  // why the last reading failed
  bool saving_ = false;           // a save runs: another would start from a policy it replaces
  // The volume whose policy `saved_` is, as read back by the latest load;
  // unset while a load runs and after one failed.
  std::optional<std::int64_t> loadedFor_;
  std::uint64_t loads_ = 0;  // the latest load; answers to earlier ones are dropped

  QComboBox* picker_;
  QLabel* gone_;
  LoadFailure* failure_;
  std::array<PlanCard*, 3> cards_{};
  std::array<QComboBox*, 6> tiers_{};
  std::array<QLabel*, 6> spans_{};
  QLabel* plan_;
  Button* save_;
  Button* reset_;
  Button* pin_;
};

}  // namespace vornvale
