// The "Storage" section: the customer's own S3-compatible stores, their
// removal, and the add-store form that tests and saves a new one.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>

#include "desktop/macos/core/Model.hpp"
#include "desktop/macos/components/Button.hpp"
#include "desktop/macos/components/Card.hpp"
#include "desktop/macos/components/LoadFailure.hpp"
#include "desktop/macos/volumes/StoreForm.hpp"
#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

// Shows the account's stores as rows and, when asked, a form for adding one. The view starts a
// load when it is built; each answer fills stores_ or error_, and the rows and the notice are
// drawn from those. The form's texts live in form_, which decides the request body and when
// testing and saving are allowed. Saving and removing go through the shared AppState, which must
// outlive the view, and then fetch the list again.
class StorageView : public QWidget {
  Q_OBJECT
 public:
  explicit StorageView(AppState& st, QWidget* parent = nullptr);
  ~StorageView() override;

  // Fetches the list; `done` runs when the answer has been applied.
  void load(std::function<void()> done = {});
  // The add-store form's actions.
  void test(std::function<void()> done = {});
  // A refused save leaves the form open with every text in place, so the user can correct it and
  // retry. A successful one closes the form, empties the name, bucket and both keys, and reloads
  // the list.
  void save(std::function<void()> done = {});
  void cancelForm();
  void openForm();
  // Asks, then removes the store at `row`.
  void remove(std::size_t row, std::function<void()> done = {});

  // Observers.
  const JsonList& stores() const { return stores_; }
  // Empty after a load that succeeded; holds the message of the last load when that failed.
  const std::optional<QString>& error() const { return error_; }
  const StoreForm& form() const { return form_; }
  bool adding() const { return adding_; }
  QLabel* errorLabel() const { return failure_->notice(); }
  LoadFailure* loadFailure() const { return failure_; }
  QLabel* emptyLabel() const { return empty_; }
  // Returns a copy of the vector, so a list taken earlier does not follow later redraws.
  std::vector<Button*> removeButtons() const { return removeButtons_; }
  Button* addButton() const { return addButton_; }
  QWidget* formCard() const { return formCard_; }
  QLineEdit* nameField() const { return nameField_; }
  QLineEdit* regionField() const { return regionField_; }
  QLineEdit* endpointField() const { return endpointField_; }
  QLineEdit* bucketField() const { return bucketField_; }
  QLineEdit* accessField() const { return accessField_; }
  QLineEdit* secretField() const { return secretField_; }
  Button* saveButton() const { return saveButton_; }
  QWidget* probeBox() const { return probeBox_; }

 private:
  void buildForm(QVBoxLayout* into);
  void rebuildRows();
  void showNotice();
  void showForm();
  void fillFields();
  void updateButtons();
  void updateProbe();
  void openGuide();

  AppState& st_;
  JsonList stores_;
  std::optional<QString> error_;
  StoreForm form_;
  bool adding_ = false;

  // The widget pointers from here on have no initial value, so the constructor has to set each
  // before an observer reads it.
  LoadFailure* failure_;
  QLabel* empty_;
  QWidget* rowsBox_;
  QVBoxLayout* rows_;
  std::vector<Button*> removeButtons_;
  QWidget* addRow_;
  Button* addButton_;
  Card* formCard_;
  QLineEdit* nameField_;
  QComboBox* providerPicker_;
  QLineEdit* regionField_;
  QLineEdit* endpointField_;
  QLineEdit* bucketField_;
  QLineEdit* accessField_;
  QLineEdit* secretField_;
  QWidget* probeBox_;
  QVBoxLayout* probeLines_;
  Button* testButton_;
  Button* saveButton_;
  Button* cancelButton_;
  Button* guideButton_;
};

}  // namespace vornvale
