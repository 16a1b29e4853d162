/*
 * Decides what the volume screens say and what their forms accept: the list and its cells, the
 * card, the compression and upload-timing pickers, the new-volume sheet and the resize input. The
 * functions only read what they are given and return text, figures or request parameters, so
 * callers can run them again at each redraw. For a new volume, planOf takes one snapshot of the
 * account; sliderMax, planLine and createRefusal judge against that snapshot, and createParams
 * then builds the request from the form. Storage figures that are out of range are worded as
 * unknown and kept apart from zero.
 */
#include "desktop/macos/volumes/VolumeRules.hpp"

#include "cli/internal/health/health.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Health.hpp"
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
#include "cli/internal/text/keyfile.hpp"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornvale {

namespace {
const QString kEllipsis = QStringLiteral("\u2026");
const QString kDot = QStringLiteral(" \u00b7 ");
}  // namespace

// ---- the volume list ---------------------------------------------------

QString volumesSummary(const AppState& st) {
  const std::size_t n = st.volumes().size();
  // The order of these tests matters: a list both unavailable and unread says "Not loaded", and
  // "No volumes yet" is reached only once an empty list has really been read. With volumes at
  // hand, neither test applies.
  if (n == 0 && st.unavailable(AppState::List::volumes)) return QStringLiteral("Not loaded");
  // Not read yet (since start, or since another account signed in): no
  // volumes is not known yet.
  if (n == 0 && !st.loaded(AppState::List::volumes)) return QStringLiteral("Loading your volumes\u2026");
  if (n == 0) return QStringLiteral("No volumes yet");
  const QString count = QString::number(n) + QStringLiteral(" volume") + (n == 1 ? QString() : QStringLiteral("s")) + kDot;
  // Older figures say when they are from and claim nothing.
  if (const QString note = st.volumesStaleNote(); !note.isEmpty()) return count + note;
  return count + healthPhrase(st);
}

JsonList shownVolumes(const JsonList& volumes, const QString& search) {
  // An empty search keeps the whole list. Otherwise any part of the name matches, whatever its
  // case: "DAT" finds "mydata".
  if (search.isEmpty()) return volumes;
  JsonList out;
  for (const Json& v : volumes)
    if (str(v, "name").contains(search, Qt::CaseInsensitive)) out.push_back(v);
  return out;
}

// One id per record in list order, which pickFirst relies on when it takes the front.
std::vector<std::int64_t> volumeIds(const JsonList& volumes) {
  std::vector<std::int64_t> ids;
  ids.reserve(volumes.size());
  for (const Json& v : volumes) ids.push_back(idOf(v, "id"));
  return ids;
}

Json statusOf(const AppState& st, std::int64_t id) {
  auto it = st.statuses().find(id);
  // A volume without a status gets an empty object, which cardFigures recognises by status.empty()
  // and shows as an ellipsis.
  return it == st.statuses().end() ? Json::object() : asObject(it->second);
}

Cell usedCell(const Json& status) {
  using vorn::health::Digits;
  using vorn::health::figure;
  const Json usage = asObject(vorn::text::findMember(status, "usage"));
  // Each figure within its range; one out of it is unknown, never a size.
  vorn::health::Figure used = figure(usage, "used_bytes", vorn::health::kMaxBytes, Digits::yes);
  // A figure that is absent or zero is replaced by the file system's own count from the sync
  // status. An unknown one is not replaced, so a bad figure stays visible as "unknown".
  if (!used.unknown() && used.value.value_or(0) <= 0)
    used = figure(asObject(vorn::text::findMember(asObject(vorn::text::findMember(status, "sync")), "local")), "FS_USED_BYTES",
                  vorn::health::kMaxBytes, Digits::yes);
  const bool blocks = str(usage, "source") == QLatin1String("blocks");
  Cell c;
  if (used.unknown())
    c.text = QStringLiteral("unknown");
  else if (used.value.value_or(0) < 1)
    c.text = QStringLiteral("\u2014");
  else
    c.text = (blocks ? QStringLiteral("\u2248 ") : QString()) + gb(*used.value);
  if (blocks)
    c.tooltip = QStringLiteral("Blocks written to this volume; its filesystem is on the computer that mounts the iSCSI disk");
  return c;
}

QString shareCell(const AppState& st, const Json& volume) {
  return str(volume, "presentation_type").toUpper() + kDot +
         (st.mountOf(str(volume, "name")) ? QStringLiteral("mounted") : QStringLiteral("not mounted"));
}

bool customerEncrypted(const Json& volume) { return str(volume, "encryption") == QLatin1String("customer"); }

bool keyPresent(const AppState& st, const Json& volume) {
  const auto path = st.keyPath(volume);
  // Only the file's existence is tested, not its contents. A volume for which keyPath gives no
  // path counts as having no key here.
  return path && QFileInfo::exists(*path);
}

QString encryptionCell(const AppState& st, const Json& volume) {
  // "Off" stands for everything but an exact "customer" in the record, a missing field included.
  if (!customerEncrypted(volume)) return QStringLiteral("Off");
  return keyPresent(st, volume) ? QStringLiteral("On \u00b7 key here") : QStringLiteral("On \u00b7 key elsewhere");
}

std::optional<std::int64_t> pickFirst(const AppState& st) {
  const auto& sel = st.selectedVolume();
  const auto ids = volumeIds(st.volumes());
  // The selection is kept only while its id is still listed; otherwise the first volume takes its
  // place. The state itself is not changed, so the caller has to store the answer.
  if (sel && std::find(ids.begin(), ids.end(), *sel) != ids.end()) return sel;
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

std::optional<Json> selectedRecord(const AppState& st) {
  const auto& sel = st.selectedVolume();
  // None means either that nothing is selected or that the selected id has left the list; callers
  // cannot tell the two apart. A found record is returned as a copy.
  if (!sel) return std::nullopt;
  for (const Json& v : st.volumes())
    if (idOf(v, "id") == *sel) return v;
  return std::nullopt;
}

// ---- the volume card ---------------------------------------------------

PillLook offsitePill(const VolumeHealth& health) {
  // Only a synced volume gets the "Protected" look. Every other state shows its own health label,
  // always in the warning colours.
  if (health.synced()) return {QStringLiteral("Protected"), Theme::okBg, Theme::okText};
  return {health.label.text, kWarnBg, Theme::warn};
}

Figures cardFigures(std::int64_t points, const QString& oldest, const Json& status) {
  const Json appliance = asObject(vorn::text::findMember(status, "appliance"));
  Figures f;
  // A count below 1 is shown as still pending, never as "0".
  f.points = points < 1 ? kEllipsis : QString::number(points);
  f.oldest = oldest.isEmpty() ? kEllipsis : oldest;
  const vorn::health::Figure cache =
      vorn::health::figure(appliance, "cache_bytes", vorn::health::kMaxBytes, vorn::health::Digits::yes);
  f.cache = cache.unknown()                    ? QStringLiteral("unknown")
            : cache.value.value_or(0) < 1 ? QStringLiteral("\u2014")
                                               : gb(*cache.value);
  // Every figure of what waits counts (the write-back backlog too); one out
  // of its range makes the amount unknown, never "0 B".
  const auto waiting = vorn::health::waitingBytes(status);
  // The empty status is tested first: a volume not yet reported on shows the ellipsis, whatever
  // waitingBytes made of the empty object.
  f.waiting = status.empty() ? kEllipsis
              : !waiting     ? QStringLiteral("unknown")
              : *waiting < 1 ? QStringLiteral("0 B")
                             : gb(static_cast<double>(*waiting));
  return f;
}

Presentation presentationOf(const QString& type) {
  // "iscsi" must match exactly, while SMB and NFS may be part of a longer type such as "smb+nfs".
  // The comparison respects case, and a type matching neither test, even an empty one, gets the
  // note.
  if (type == QLatin1String("iscsi")) return Presentation::iscsi;
  if (type.contains(QLatin1String("smb")) || type.contains(QLatin1String("nfs"))) return Presentation::none;
  return Presentation::note;
}

QString servingNote(const QString& type) {
  return QStringLiteral("On a Mac, Vornvale mounts SMB and NFS volumes; this ") + type.toUpper() +
         QStringLiteral(" volume is served to other machines on your network.");
}

QString folderLineText(const std::optional<QString>& mount, const QString& name) {
  if (mount) return *mount;
  return QStringLiteral("~/Vornvale/") + name + QStringLiteral(" (when mounted)");
}

KeyLine keyLine(const AppState& st, const Json& volume) {
  const QString name = str(volume, "name");
  QString keyName = str(volume, "key_volume");
  // A volume without "key_volume" has a key under its own name. For a volume "copy1" with
  // "key_volume" "data", the line names the key file of "data" and adds where the key comes from.
  if (keyName.isEmpty()) keyName = name;
  KeyLine k;
  k.present = keyPresent(st, volume);
  k.title = k.present ? QStringLiteral("Encrypted with a key only you hold \u00b7 key on this Mac")
                      : QStringLiteral("Encrypted with a key only you hold \u00b7 key is NOT on this Mac");
  k.body = QStringLiteral("~/.vorn/") + QString::fromStdString(vorn::text::volumeKeyFileName(keyName.toStdString()));
  if (keyName != name)
    k.body += QStringLiteral(" (the key of ") + keyName + QStringLiteral(", which this copy was made from)");
  k.body += QStringLiteral(
      " \u00b7 back it up somewhere that is not this Mac; without it nobody can read this volume, Vornvale included.");
  return k;
}

// ---- the compression picker --------------------------------------------

std::int64_t levelAfterSwitch(const QString& alg, std::int64_t level) {
  // Deflate ends at 9, so a zstd level such as 15 has no counterpart and becomes deflate's default
  // 6 rather than the nearest level, 9. Levels 1 to 9 carry over.
  if (alg == QLatin1String("deflate") && level >= 10) return 6;
  // 6 is deflate's default, so it turns into zstd's default 3. A 6 chosen on purpose looks the
  // same and changes too.
  if (alg == QLatin1String("zstd") && level == 6) return 3;
  return level;
}

std::pair<std::int64_t, std::int64_t> levelRange(const QString& alg) {
  // Has to agree with levelAfterSwitch, which treats 10 and up as beyond deflate. Every other
  // algorithm gets 1 to 19, "off" included.
  if (alg == QLatin1String("deflate")) return {1, 9};
  return {1, 19};
}

QString compressionCaption(const QString& alg) {
  if (alg == QLatin1String("zstd"))
    return QStringLiteral(
        "zstd 3 is the default: fast with a good ratio. Higher levels shrink the upload further and cost CPU on this "
        "computer.");
  if (alg == QLatin1String("off")) return QStringLiteral("Blocks upload as they are.");
  return QStringLiteral("deflate is slower than zstd for a similar ratio; 6 is its default.");
}

// ---- the upload-timing picker ------------------------------------------

std::vector<WritebackProfile> writebackProfiles(bool creating) {
  // The entry with the empty tag must stay first, because writebackDescription falls back on the
  // front of this list.
  std::vector<WritebackProfile> out = {
      {QString(), QStringLiteral("Default for the share type"),
       QStringLiteral("VM storage for iSCSI, File share for SMB and NFS. Writes land here at local speed; the upload "
                      "waits while the volume is busy and catches up when it goes quiet.")},
      {QStringLiteral("vm"), QStringLiteral("VM storage"),
       QStringLiteral("Virtual disks, clones and big writes: uploads wait 30 s after a block's last write and 10 s of "
                      "quiet, never more than 15 min.")},
      {QStringLiteral("files"), QStringLiteral("File share"),
       QStringLiteral("Office files and mixed use: 15 s, 5 s, never more than 10 min.")},
      {QStringLiteral("database"), QStringLiteral("Database"),
       QStringLiteral("Frequent small writes: 5 s, 2 s, never more than 5 min.")},
  };
  // "custom" is offered only for a volume that exists; createParams would not send it for a new
  // one.
  if (!creating)
    out.push_back({QStringLiteral("custom"), QStringLiteral("Custom"),
                   QStringLiteral("No write waits longer than the last figure; that bounds how far the offsite copy "
                                  "can fall behind.")});
  return out;
}

QString writebackDescription(const QString& profile) {
  // Asks for the full list, so that "custom" finds its description. A tag that is not listed gets
  // the default's text.
  const auto all = writebackProfiles(false);
  for (const auto& p : all)
    if (p.tag == profile) return p.description;
  return all.front().description;
}

// The first two numbers of each stepper are its lowest and highest value. The value given only
// appears in the label and is not forced into that range; stepValue does that when the user steps.
// Quiet and idle count seconds, the age limit minutes, so 1440 is one day.
Stepper quietStepper(std::int64_t quiet) {
  return {1, 3600, QStringLiteral("quiet ") + QString::number(quiet) + QStringLiteral(" s")};
}
Stepper idleStepper(std::int64_t idle) {
  return {0, 600, QStringLiteral("idle ") + QString::number(idle) + QStringLiteral(" s")};
}
Stepper maxAgeStepper(std::int64_t minutes) {
  return {1, 1440, QStringLiteral("at most ") + QString::number(minutes) + QStringLiteral(" min")};
}

std::int64_t stepValue(std::int64_t value, int delta, std::int64_t min, std::int64_t max) {
  // The addition saturates before the clamp, so a step cannot wrap round. In a range of 1 to 3600,
  // a step of 5 from 3598 ends at 3600.
  if (value >= min && value <= max) return std::clamp(saturatingAdd(value, delta), min, max);
  // A value already outside the range moves only towards it, and then straight to the nearer
  // bound: from 5000 with a maximum of 3600, a step down gives 3600 and a step up leaves 5000.
  if (value > max) return delta < 0 ? max : value;
  return delta > 0 ? min : value;
}

// ---- the new-volume sheet ----------------------------------------------

Plan planOf(const AppState& st) {
  Plan p;
  p.capacity = st.capacityBytes();
  // Saturating, so that extreme figures stop at the 64-bit limits instead of wrapping to the other
  // sign.
  p.freeBytes = saturatingSub(p.capacity, st.allocatedBytes());
  // In doubles: sizes past the 64-bit range neither wrap nor stop at it.
  p.freeGB = (st.capacitySize() - st.allocatedSize()) / static_cast<double>(kGiB);
  p.loaded = st.loaded(AppState::List::account);
  // The error is taken only while the account is not loaded, so an error left from an earlier try
  // is not shown beside figures that did load.
  if (!p.loaded) p.loadError = st.loadError(AppState::List::account);
  return p;
}

std::int64_t sliderMax(const Plan& plan) {
  if (plan.open()) return kOpenPlanSliderGB;
  // Rounded down, so that a part of a GB is not offered as a whole one: 7.8 free gives 7. The
  // floor of 2 leaves the slider a range to move in when less is free; createRefusal judges the
  // size itself.
  return std::max<std::int64_t>(2, saturatingInt(std::floor(plan.freeGB)));
}

namespace {
// Whole free GB as shown in texts; a plan allocated beyond its capacity has
// none left, not a negative number.
std::int64_t wholeFreeGB(const Plan& plan) { return std::max<std::int64_t>(0, saturatingInt(plan.freeGB)); }
}  // namespace

Label planLine(const Plan& plan) {
  // The three cases without a known capacity come first, so that freeGB is read only when there is
  // a capacity behind it.
  if (!plan.known() && plan.loaded)
    return {QStringLiteral("Your plan has no set capacity; the service checks the size when it creates the volume."),
            Theme::text};
  if (!plan.known() && plan.loadError)
    return {QStringLiteral("Couldn't load your plan: ") + *plan.loadError +
                QStringLiteral(". The service checks the size when it creates the volume."),
            Theme::danger};
  if (!plan.known()) return {QStringLiteral("Loading your plan\u2026"), Theme::text};
  if (plan.freeGB >= 1)
    return {QString::number(wholeFreeGB(plan)) +
                QStringLiteral(" GB left on your plan. History is kept inside this space."),
            Theme::text};
  return {QStringLiteral("Your plan is fully allocated; resize or delete a volume first."), Theme::danger};
}

std::optional<QString> createRefusal(const NewVolumeForm& form, const Plan& plan) {
  // The same trimming as in createParams, so a name of spaces alone is refused here instead of
  // being sent empty. A returned text is the reason to refuse; none lets the request go.
  if (trimSpacesTabs(form.name).isEmpty()) return QStringLiteral("Give the volume a name.");
  // A plan without a capacity leaves the size to the service.
  if (plan.open()) return std::nullopt;
  // Until the plan has loaded there is no free space to hold the size against.
  if (!plan.known()) return QStringLiteral("Your plan has not loaded yet, so the space left is not known; try again in a moment.");
  const double limit = plan.freeGB >= 1 ? plan.freeGB : 1.0;
  // The size is held against the unrounded figure: with 7.8 GB free, 7 passes and 8 is refused.
  if (form.size > limit)
    return QStringLiteral("Only ") + QString::number(wholeFreeGB(plan)) + QStringLiteral(" GB are left on your plan.");
  return std::nullopt;
}

Json createParams(const NewVolumeForm& f) {
  // Name, size and share type are always sent. The other keys are added only where the form
  // departs from the default, which leaves the defaults to the service.
  Json p = Json::object();
  p["name"] = trimSpacesTabs(f.name).toStdString();
  // The fraction is dropped before the multiplication, so 10.7 asks for 10 whole GB. The product
  // is a double, and saturatingInt brings it back to an integer.
  p["size_bytes"] = saturatingInt(std::trunc(f.size) * static_cast<double>(kGiB));
  p["presentation_type"] = f.proto.toStdString();
  if (f.encrypt) p["encryption"] = "customer";
  // 0 is the id storeEntries gives the hosted storage, and it is expressed by leaving the key out.
  if (f.storeID > 0) p["storage_target_id"] = f.storeID;
  // zstd at level 3 is the default and sends neither key. "off" is sent without a level, since
  // there is nothing to tune.
  if (!(f.compAlg == QLatin1String("zstd") && f.compLevel == 3)) {
    p["compression"] = f.compAlg.toStdString();
    if (f.compAlg != QLatin1String("off")) p["compression_level"] = f.compLevel;
  }
  // Only these three names are passed on; the empty default tag, or any other text, leaves the key
  // out.
  if (f.wbProfile == QLatin1String("vm") || f.wbProfile == QLatin1String("files") ||
      f.wbProfile == QLatin1String("database"))
    p["writeback_profile"] = f.wbProfile.toStdString();
  return p;
}

std::vector<std::pair<std::int64_t, QString>> storeEntries(const JsonList& stores) {
  std::vector<std::pair<std::int64_t, QString>> out;
  // The hosted entry comes first under id 0, which createParams reads as no store of the user's
  // own.
  out.emplace_back(0, QStringLiteral("vornvale.io hosted storage"));
  for (const Json& s : stores) {
    QString text = QStringLiteral("Your store ") + str(s, "name") + QStringLiteral(" -- ") + str(s, "provider") +
                   QStringLiteral("/") + str(s, "bucket");
    const QString state = str(s, "state");
    // A store that is not verified stays selectable, with its state added: "Your store Backup --
    // aws/files (pending)".
    if (state != QLatin1String("verified")) text += QStringLiteral(" (") + state + QStringLiteral(")");
    out.emplace_back(idOf(s, "id"), text);
  }
  return out;
}

QString mountSwitchText(const QString& name) {
  return QStringLiteral("Mount on this Mac (~/Vornvale/") + (name.isEmpty() ? QStringLiteral("name") : name) +
         QStringLiteral(")");
}

// ---- resize --------------------------------------------------------------

std::optional<std::int64_t> parseWholeNumber(const QString& text) {
  const QByteArray b = text.toUtf8();
  qsizetype i = 0;
  bool negative = false;
  // One leading sign is allowed. Empty text and a sign alone both reach the end here and give
  // none.
  if (i < b.size() && (b[i] == '+' || b[i] == '-')) negative = b[i++] == '-';
  if (i == b.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < b.size(); ++i) {
    const char c = b[i];
    // Spaces, separators and decimal points are refused too, so " 12" and "1,000" give none.
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // Negative numbers are built by subtracting each digit, as "-12" goes through -1 to -12. This
    // reaches the lowest 64-bit value, whose positive counterpart would overflow.
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> gbToBytes(std::int64_t gbCount) {
  std::int64_t bytes;
  // None on overflow lets resizeVolume refuse the size before any call is sent.
  if (__builtin_mul_overflow(gbCount, kGiB, &bytes)) return std::nullopt;
  return bytes;
}

QString removedNotice(const QString& name, const Json& reply) {
  const QString deleted = QStringLiteral("deleted ") + name;
  const std::optional<bool> removed = vorn::text::flag(reply, "appliance_removed", vorn::text::Spellings::Boolean);
  // A missing answer is kept apart from false, so the notice claims nothing about the appliance
  // that the agent did not report.
  if (!removed) return deleted + QStringLiteral("; the agent did not say whether its appliance is removed from this Mac");
  if (*removed) return deleted + QStringLiteral("; its appliance is removed from this Mac");
  // Not removed with no reason given: the agent had no appliance of the
  // volume to remove, so none is said to be left behind.
  const QString note = str(reply, "note");
  if (note.isEmpty()) return deleted + QStringLiteral("; no appliance was removed from this Mac");
  // False with the note "still stopping" for volume "data" ends as "deleted data; its appliance is
  // not removed from this Mac: still stopping".
  return deleted + QStringLiteral("; its appliance is not removed from this Mac: ") + displayText(note);
}

}  // namespace vornvale
