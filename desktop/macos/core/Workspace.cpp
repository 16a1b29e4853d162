/*
 * Opens links and folders and fills the clipboard through Qt, behind a replaceable object, and
 * decides which links may be opened. Callers reach the installed object through workspace(), and
 * setWorkspace swaps it under the same mutex. openLinkIfSafe puts openableLink in front of
 * openLink, which itself checks nothing.
 */
#include "desktop/macos/core/Workspace.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMimeData>
#include <QUrl>

#include <mutex>

namespace vornvale {

namespace {

class SystemWorkspace : public Workspace {
 public:
  void openLink(const QString& url) override { QDesktopServices::openUrl(QUrl(url)); }
  void openFolder(const QString& path) override { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }
  void revealFile(const QString& path) override {
    // Without a file manager protocol to select a file, open its folder.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  }
  void copyText(const QString& text, bool secret) override {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    cb->clear();
    // The clipboard takes ownership of this object in setMimeData, so nothing deletes it here; it
    // is made only once a clipboard is known to exist.
    auto* data = new QMimeData;
    data->setText(text);
    if (secret) {
      // The hints clipboard managers honour to leave an entry out of their history.
      data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
      data->setData(QStringLiteral("org.nspasteboard.ConcealedType"), QByteArray());
    }
    cb->setMimeData(data);
  }
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Returns the slot itself, not a copy, so callers hold lock() while they read or replace it.
std::shared_ptr<Workspace>& current() {
  static std::shared_ptr<Workspace> w = std::make_shared<SystemWorkspace>();
  return w;
}

}  // namespace

Workspace& workspace() {
  std::lock_guard g(lock());
  return *current();
}

std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> w) {
  std::lock_guard g(lock());
  // This copy keeps the previous workspace alive past the assignment, for the caller to put back
  // later.
  auto old = current();
  current() = w ? std::move(w) : std::make_shared<SystemWorkspace>();
  return old;
}

bool openableLink(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  const QString host = u.host().toLower();
  if (host == QLatin1String("localhost")) return true;
  const QHostAddress a(host);
  return !a.isNull() && a.isLoopback();
}

bool openLinkIfSafe(const QString& url) {
  if (!openableLink(url)) return false;
  workspace().openLink(url);
  return true;
}

}  // namespace vornvale
