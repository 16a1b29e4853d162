// The form that creates a volume: name, size within the plan's free space,
// share type, where the blocks live, upload compression and timing, mounting
// here and encryption. One agent call, volumes.create; on success it closes,
// refreshes, selects the new volume and, for an SMB volume to be mounted
// here, has the state deploy and mount it.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/volumes/VolumeRules.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QKeyEvent;
class QLineEdit;
class QScrollArea;
class QSlider;

namespace vornvale {

class CompressionPicker;
class WritebackPicker;

class NewVolumeSheet : public QWidget {
  Q_OBJECT
 public:
  NewVolumeSheet(AppState& st, std::function<void()> dismiss, QWidget* parent = nullptr);
  // At its fixed width, as tall as the whole form, but never taller than the
  // window it is shown over or the screen: the form then scrolls above the
  // buttons. It can be made shorter down to the buttons and a few lines.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // Its height follows its room, not its width.
  bool hasHeightForWidth() const override { return false; }

  // The form as it stands (the pickers' values included).
  NewVolumeForm form() const;
  // "Create volume".
  void create();
  const std::optional<QString>& error() const { return error_; }
  // Whether a create has left and no answer said what came of it (none yet,
  // or the agent was lost): its outcome is not known here.
  bool sent() const { return sent_; }

  QLineEdit* nameField() const { return name_; }
  QSlider* slider() const { return slider_; }
  QLabel* sizeLabel() const { return sizeLabel_; }
  QLabel* planLabel() const { return plan_; }
  QWidget* shareCard(int i) const { return shares_[i]; }
  CompressionPicker* compression() const { return compression_; }
  WritebackPicker* writeback() const { return writeback_; }
  QCheckBox* mountSwitch() const { return mount_; }
  QCheckBox* encryptSwitch() const { return encrypt_; }
  QLabel* encryptNote() const { return encryptNote_; }
  QLabel* errorLabel() const { return errorLabel_; }
  Button* createButton() const { return create_; }

 protected:
  // Return (or Enter) presses "Create volume".
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void redraw();
  void setProto(const QString& proto);
  void setError(std::optional<QString> e);
  int fullHeight() const;
  int roomHeight() const;

  AppState& st_;
  std::function<void()> dismiss_;
  QString proto_ = QStringLiteral("smb");
  double size_ = 10;
  std::optional<QString> error_;
  bool sent_ = false;
  QScrollArea* scroll_;
  QWidget* body_;
  QWidget* footer_;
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
