// Which links the app opens, and the clipboard copy.
#include "desktop/macos/core/Workspace.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

#include "desktop/macos/testing/UiTestApp.hpp"

namespace vornvale {
namespace {

// The refused cases fall at different checks: file: and javascript: have no host, ftp: and
// vornvale: have one but the wrong scheme, and the two plain http cases name a host that is not
// this computer.
TEST(Workspace, OpensOnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool open;
  };
  const Case cases[] = {
      {"https://api.vornvale.io/dashboard/stores/aws-guide", true},
      {"HTTPS://Example.COM/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.9.9/x", true},
      {"http://[::1]:9/x", true},
      {"http://localhost:3000/", true},
      {"http://example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vornvale://enroll?code=x", false},
      {"ftp://example.com/x", false},
      {"https://", false},
      {"not a url", false},
      {"", false},
  };
  // The failing URL is printed, since every case shares this one line.
  for (const Case& c : cases) EXPECT_EQ(openableLink(QString::fromUtf8(c.url)), c.open) << c.url;
}

// Keeps the links it is given and opens nothing, so the test never starts a browser.
class Recorder : public Workspace {
 public:
  QStringList links;
  void openLink(const QString& url) override { links << url; }
  void openFolder(const QString&) override {}
  void revealFile(const QString&) override {}
  void copyText(const QString&, bool) override {}
};

// The http link must be refused before it reaches the workspace, so the recorder ends with the
// https one alone.
TEST(Workspace, OpenLinkIfSafeOpensThroughTheInstalledWorkspace) {
  testing::ensureUiApp();
  auto rec = std::make_shared<Recorder>();
  auto old = setWorkspace(rec);
  EXPECT_TRUE(openLinkIfSafe(QStringLiteral("https://example.com/a")));
  EXPECT_FALSE(openLinkIfSafe(QStringLiteral("http://example.com/b")));
  setWorkspace(old);
  EXPECT_EQ(rec->links, QStringList{QStringLiteral("https://example.com/a")});
}

TEST(Workspace, SecretCopyIsPlainTextMarkedForManagers) {
  testing::ensureUiApp();
  // Passing nullptr makes sure that the system workspace is the one under test, whatever was
  // installed before.
  auto old = setWorkspace(nullptr);
  workspace().copyText(QStringLiteral("s3cr3t"), true);
  const QMimeData* d = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->text(), QStringLiteral("s3cr3t"));
  EXPECT_EQ(d->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
  // The second copy shows that the secret mark does not linger from the first.
  workspace().copyText(QStringLiteral("plain"), false);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("plain"));
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
  setWorkspace(old);
}

}  // namespace
}  // namespace vornvale
