// The form that creates a volume: name, size within the plan's free space,
// share type, where the blocks live, upload compression and timing, mounting
// here and encryption. One agent call, volumes.create; on success it closes,
// refreshes, selects the new volume and, for an SMB volume to be mounted
// here, has the state deploy and mount it.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/Model.hpp"
#include "desktop/macos/Theme.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace vornvale {

class CompressionPicker;
class WritebackPicker;

class NewVolumeSheet : public QWidget {
  Q_OBJECT
 public:
  NewVolumeSheet(AppState& st, std::function<void()> dismiss, QWidget* parent = nullptr);
  // At its fixed width, as tall as its wrapped captions need: the window
  // it sits in never squeezes them.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

  // The form as it stands (the pickers' values included).
  NewVolumeForm form() const;
  // "Create volume".
  void create();
  // The size in GB, as the slider last set it (10 until it is moved).
  void setSize(double gb);
  const std::optional<QString>& error() const { return error_; }

  QLineEdit* nameField() const { return name_; }
  QSlider* slider() const { return slider_; }
  QLabel* sizeLabel() const { return sizeLabel_; }
  QLabel* planLabel() const { return plan_; }
  QWidget* shareCard(int i) const { return shares_[i]; }
  QComboBox* storePicker() const { return stores_; }
  CompressionPicker* compression() const { return compression_; }
  WritebackPicker* writeback() const { return writeback_; }
  QCheckBox* mountSwitch() const { return mount_; }
  QCheckBox* encryptSwitch() const { return encrypt_; }
  QLabel* encryptNote() const { return encryptNote_; }
  QLabel* errorLabel() const { return errorLabel_; }
  Button* createButton() const { return create_; }
  Button* addStoreButton() const { return addStore_; }
  Button* cancelButton() const { return cancel_; }

 private:
  void redraw();
  void setProto(const QString& proto);
  void setError(std::optional<QString> e);

  AppState& st_;
  std::function<void()> dismiss_;
  QString proto_ = QStringLiteral("smb");
  double size_ = 10;
  std::optional<QString> error_;
  QLineEdit* name_;
  QSlider* slider_;
  QLabel* sizeLabel_;
  QLabel* plan_;
  QWidget* shares_[3];
  QComboBox* stores_;
  CompressionPicker* compression_;
  WritebackPicker* writeback_;
  QCheckBox* mount_;
  QCheckBox* encrypt_;
  QLabel* encryptNote_;
  QLabel* errorLabel_;
  Button* cancel_;
  Button* addStore_;
  Button* create_;
};

}  // namespace vornvale
