// The card of a volume shared as an iSCSI disk: how other machines log in
// to the target its appliance serves on this Mac (target, portal, LUN, CHAP
// login with its secret), the portal for other machines, and ready-made
// command lines per initiator system.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/volumes/SettingCompare.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace vornvale {

// This Mac's address on its network: the output of `ipconfig getifaddr`
// for en0, then en1 (the program at /usr/sbin/ipconfig, under
// VORNVALE_SYSTEM_ROOT when set), where that program exists; on a system
// without it, the first IPv4 address of an interface that is up and not a
// loopback. None when nothing is found.
std::optional<QString> lanAddress();

// The card's two settings: the portal for other machines, and CHAP.
const DrawnSetting& portalSetting();
const DrawnSetting& chapSetting();

class IscsiCard : public QWidget {
  Q_OBJECT
 public:
  IscsiCard(AppState& st, QWidget* parent = nullptr);

  // The volume to show, read once; another id forgets the last volume's
  // details and secret and loads again.
  void setVolumeID(std::int64_t id);
  void load();
  void setChap(bool on);
  void save();
  void useLanAddress();
  void toggleSecret();
  void copySecret();
  // Copy on a detail row ("Target", "Portal", "LUN", "CHAP user").
  void copyRow(const QString& label);
  // "Copy all" of a system's lines ("linux", "windows").
  void copyLines(const char* os);

  const Json& details() const { return d_; }
  // The portal and CHAP as the card draws them: as the service last gave
  // them, or as this app saved them until a reading gives them back.
  Json kept() const;
  const std::optional<QString>& localSecret() const { return localSecret_; }
  const std::optional<QString>& error() const { return error_; }
  bool secretShown() const { return showSecret_; }
  QString rowValue(const QString& label) const;
  QString linesText(const char* os) const;

  QLineEdit* portalField() const { return portal_; }
  QCheckBox* chapSwitch() const { return chap_; }
  QWidget* chapRows() const { return chapRows_; }
  QLabel* secretLabel() const { return secret_; }
  QLabel* secretRemark() const { return secretRemark_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QWidget* detailsBox() const { return details_; }

 private:
  void redraw();
  // A reading of both settings (`refused`: the one whose save it refused).
  // The portal field takes the portal only where it is drawn otherwise now.
  void takeReading(const Json& reading, const DrawnSetting* refused = nullptr);
  // While a save is not given back: reads again every kConfirmEvery
  // seconds, kConfirmReads times at most, then lets what was read stand.
  void followSave();
  // A save found the settings changed: the card shows them as read now.
  void tookSetting(std::int64_t id, const std::shared_ptr<std::optional<Json>>& now, const DrawnSetting& refused);
  // A save of one of the card's settings was answered with `reply`.
  void saved(bool chap, const Json& params, const Json& reply);
  QWidget* row(const QString& label, QLabel** value);

  AppState& st_;
  std::int64_t id_ = 0;
  bool started_ = false;
  Json d_ = Json::object();
  // Each setting as read and saved. A save that no reply or reading has
  // given back yet is drawn as saved until one does, and the card reads
  // again meanwhile (one reading at a time).
  SettingMemory portalMemory_;
  SettingMemory chapMemory_;
  bool reading_ = false;
  SaveReadings readings_;
  std::optional<QString> localSecret_;
  bool showSecret_ = false;
  std::optional<QString> error_;

  QWidget* spinner_;
  QLabel* errorLabel_;
  QWidget* details_;
  QLabel* target_;
  QLabel* portalValue_;
  QLabel* lun_;
  QCheckBox* chap_;
  QLabel* chapText_;
  QWidget* chapRows_;
  QLabel* user_;
  QWidget* secretKnown_;
  QLabel* secret_;
  QPushButton* secretToggle_;
  QLabel* secretRemark_;
  QLabel* secretUnknown_;
  QLineEdit* portal_;
  QLabel* linux_;
  QLabel* windows_;
  QVBoxLayout* notes_;
};

}  // namespace vornvale
