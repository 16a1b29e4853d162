// What the screens ask of the desktop outside the app: open a web link, open
// a folder, show a file in its folder, and put text on the clipboard. The app
// uses the system's services; tests install a workspace that records.
#pragma once

#include <QString>

#include <memory>

namespace vornvale {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a web link in the default browser.
  virtual void openLink(const QString& url) = 0;
  // Opens a local folder in the file manager.
  virtual void openFolder(const QString& path) = 0;
  // Shows a local file in its folder.
  virtual void revealFile(const QString& path) = 0;
  // Replaces the clipboard's content with plain text; `secret` marks it for
  // clipboard managers not to keep in their history.
  virtual void copyText(const QString& text, bool secret) = 0;
};

// The workspace every screen uses (the system's by default).
Workspace& workspace();
// Replaces it; nullptr returns to the system's. Returns the previous one.
std::shared_ptr<Workspace> setWorkspace(std::shared_ptr<Workspace> w);

// Whether a link that came from a reply or was built from the service's
// address may be opened: https with a host, or http to this computer
// (localhost, 127.0.0.0/8, ::1). Anything else is shown, never opened.
bool openableLink(const QString& url);

// Opens `url` when openableLink allows it and returns true; otherwise opens
// nothing and returns false.
bool openLinkIfSafe(const QString& url);

}  // namespace vornvale
