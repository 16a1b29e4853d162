// The "History policy" section: a volume's retention policy as three plan
// cards and six tier pickers, saved through the agent, and pinning the
// current moment as a restore point the policy never thins.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "desktop/macos/FormVolume.hpp"
#include "desktop/macos/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/timetravel/Policy.hpp"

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
  void load(std::function<void()> done = {});
  void save(std::function<void()> done = {});
  void pin(std::function<void()> done = {});
  void chooseVolume(std::int64_t id);
  void setValues(Policy v);
  void setTier(std::size_t tier, std::int64_t value);

  const Policy& values() const { return values_; }
  const Policy& saved() const { return saved_; }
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

  AppState& st_;
  FormVolume volume_;
  Policy values_ = standardPolicy();
  Policy saved_;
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
