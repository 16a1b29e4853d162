#include "desktop/macos/volumes/SettingsRules.hpp"

#include <limits>

#include "cli/internal/health/health.hpp"
#include "cli/internal/text/bytes.hpp"
#include "cli/internal/text/compare.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

namespace vornvale {

namespace {
const QString kTimes = QStringLiteral("\u00d7");
const QString kDash = QStringLiteral(" \u2014 ");

Json sub(const Json& obj, std::string_view key) { return asObject(vorn::text::findMember(obj, key)); }
}  // namespace

QString gibText(std::int64_t bytes, int decimals) {
  return QString::fromStdString(
      vorn::text::byteSize(static_cast<double>(bytes), vorn::text::ByteForm::FixedGiB, decimals));
}

// ---- upload compression ----------------------------------------------

QString compressionSavedKey(std::int64_t id, const Json& volume) {
  return QString::number(id) + QStringLiteral("/") + str(volume, "compression") + QStringLiteral("/") +
         str(volume, "compression_level");
}

CompressionSetting loadedCompression(const Json& volume) {
  CompressionSetting s;
  s.alg = str(volume, "compression");
  if (s.alg.isEmpty()) s.alg = QStringLiteral("zstd");
  s.level = num(volume, "compression_level");
  if (s.level <= 0) s.level = s.alg == QLatin1String("deflate") ? 6 : 3;
  return s;
}

QString compressionLabel(const Json* alg, const Json* level) {
  const QString a = str(alg);
  if (a == QLatin1String("off")) return a;
  if (a.isEmpty()) return QStringLiteral("?");
  return a + QStringLiteral(" ") + str(level);
}

Json compressionSetParams(std::int64_t id, const QString& alg, std::int64_t level) {
  Json p = {{"volume_id", id}, {"compression", alg.toStdString()}};
  if (alg != QLatin1String("off")) p["level"] = level;
  return p;
}

ApplianceLine compressionApplianceLine(const Json& details) {
  const Json inUse = sub(details, "in_use");
  const QString used = compressionLabel(vorn::text::findMember(inUse, "compression"), vorn::text::findMember(inUse, "level"));
  if (vorn::text::flag(details, "restart_needed", vorn::text::Spellings::Boolean).value_or(false))
    return {ApplianceLine::Kind::restart,
            QStringLiteral("Saved ") + compressionLabel(vorn::text::findMember(details, "compression"), vorn::text::findMember(details, "level")) +
                QStringLiteral(". The appliance still uses ") + used + QStringLiteral(" until it restarts.")};
  if (!inUse.empty()) return {ApplianceLine::Kind::inUse, QStringLiteral("In use: ") + used + QStringLiteral(".")};
  return {};
}

namespace {
// A ratio or share as the service gave it; a number out of its range (below
// 0, past `max`, not finite) is "unknown", never shown as a figure.
QString figureText(const Json& obj, std::string_view key, double max) {
  if (const Json* v = vorn::text::findMember(obj, key); v && v->is_number() && !vorn::health::figure(obj, key, max).value)
    return QStringLiteral("unknown");
  return str(obj, key);
}
// A ratio followed by "×", or "unknown": a ratio of savings is above 0.
QString ratioText(const Json& obj, std::string_view key) {
  if (const Json* v = vorn::text::findMember(obj, key); v && v->is_number() && !(v->get<double>() > 0)) return QStringLiteral("unknown");
  const QString t = figureText(obj, key, 1e6);
  return t == QLatin1String("unknown") && vorn::text::findMember(obj, key)->is_number() ? t : t + kTimes;
}
// A byte count in GiB, or "unknown" when the figure is there but out of its
// range (negative, absurdly large, not a number).
QString gibFigure(const Json& obj, std::string_view key, int decimals) {
  const vorn::health::Figure f = vorn::health::figure(obj, key, vorn::health::kMaxBytes, vorn::health::Digits::yes);
  if (f.unknown()) return QStringLiteral("unknown");
  return gibText(static_cast<std::int64_t>(f.value.value_or(0)), decimals);
}
}  // namespace

std::optional<SavingsLine> savingsLine(const Json& stats, bool loaded) {
  if (!stats.empty())
    return SavingsLine{ratioText(stats, "ratio") + QStringLiteral(" "),
                       QStringLiteral("\u2014 ") + gibFigure(stats, "logical_bytes", 1) +
                           QStringLiteral(" of current blocks stored in ") + gibFigure(stats, "stored_bytes", 2) +
                           QStringLiteral(", ") + figureText(stats, "saved_pct", 100) + QStringLiteral("% saved"),
                       true};
  if (loaded) return SavingsLine{QString(), QStringLiteral("Savings appear once the store has been measured."), false};
  return std::nullopt;
}

std::optional<QString> compressionNote(const Json& details) {
  if (vorn::text::flag(details, "restart_needed", vorn::text::Spellings::Boolean).value_or(false))
    return std::nullopt;
  return str(details, "applies");
}

// ---- dedup -------------------------------------------------------------

DedupTexts dedupTexts(const Json& dedup, bool loaded) {
  DedupTexts t;
  t.lead = QStringLiteral("History dedup: ");
  if (!dedup.empty()) {
    t.ratios = ratioText(dedup, "dedup_ratio") + QStringLiteral(" dedup \u00b7 ") + ratioText(dedup, "compression_ratio") +
               QStringLiteral(" compression \u00b7 ");
    t.overall = ratioText(dedup, "overall_ratio") + QStringLiteral(" overall");
    t.sizes = kDash + gibFigure(dedup, "logical_bytes", 1) + QStringLiteral(" of history kept in ") +
              gibFigure(dedup, "physical_bytes", 2) + QStringLiteral(".");
    t.explain = QStringLiteral(
        "A block unchanged across many restore points is kept once (dedup), and the distinct blocks are compressed. "
        "Only history old enough to be archived counts; recent history is kept in full for fast recovery.");
    return t;
  }
  t.ratios = loaded ? QStringLiteral("nothing archived yet.") : QStringLiteral("\u2026");
  if (loaded)
    t.explain = QStringLiteral(
        "Recent history is kept in full for fast recovery. About a day and a half after it was written (default "
        "policy), the hourly repack folds it into deduplicated, compressed chunks, and the ratios appear here then.");
  return t;
}

// ---- upload timing ---------------------------------------------------

std::optional<QString> writebackLineText(const Json& wb, bool synced) {
  if (!wb.is_object() || wb.empty()) return std::nullopt;
  // The section as health reads it for every client (vorn::health::writebackLine).
  const vorn::health::WritebackLine line = vorn::health::writebackLine(wb);
  // A write-back in trouble says so first, in its own words and with its
  // last error: whatever its figures say, it is never "Synced". A state that
  // is no text is unknown.
  QString trouble;
  if (!line.trouble.empty())
    trouble = QStringLiteral("Write-back ") + displayText(QString::fromStdString(line.trouble)) + QLatin1Char('.');
  if (line.stateUnknown)
    trouble += (trouble.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("Write-back state unknown.");
  // Nothing waits when no block, byte or oldest write says so (a figure not
  // given says nothing); one that cannot be read is not nothing.
  if (!line.waits) {
    if (!trouble.isEmpty()) return trouble;
    // "Synced" only from the volume's verdict; no other reading claims it.
    if (!synced) return std::nullopt;
    QString t = QStringLiteral("Synced: nothing is waiting to upload.");
    const Json* at = vorn::text::findMember(wb, "last_consistent_at");
    if (at && at->is_string() && !at->get_ref<const std::string&>().empty())
      t += QStringLiteral(" Last crash-consistent point offsite: ") + local(str(at)) + QStringLiteral(".");
    return t;
  }
  // What waits and the oldest write: unknown stays unknown.
  const QString waiting = line.bytes ? gb(*line.bytes) : QStringLiteral("unknown");
  const QString oldest = line.oldest.unknown()
                             ? QStringLiteral("; the age of the oldest waiting write is unknown")
                             : QStringLiteral("; the oldest waiting write is ") +
                                   secs(saturatingInt(line.oldest.value.value_or(0))) + QStringLiteral(" old");
  QString t = (trouble.isEmpty() ? QString() : trouble + QLatin1Char(' ')) + QStringLiteral("Waiting to upload: ") + waiting +
              oldest;
  const Json* c = vorn::text::findMember(wb, "catch_up_seconds");
  if (c && c->is_number() && c->get<double>() > 0)
    t += QStringLiteral(", about ") + secs(saturatingInt(c->get<double>())) + QStringLiteral(" to catch up");
  if (line.word == "busy")
    t += QStringLiteral(" \u2014 held while the volume is being written");
  else if (line.word == "quiet")
    t += QStringLiteral(" \u2014 uploads start ") + str(wb, "quiet_seconds") + QStringLiteral(" s after writes pause");
  return t + QStringLiteral(".");
}

QString writebackSavedKey(std::int64_t id, const Json& volume) {
  return QString::number(id) + QStringLiteral("/") + str(volume, "writeback_profile");
}

std::int64_t maxAgeMinutes(std::int64_t seconds) {
  const std::int64_t m = saturatingAdd(seconds, 30);
  return m >= 60 ? m / 60 : 1;
}

WritebackChoice loadedWriteback(const Json& details) {
  WritebackChoice c;
  c.profile = vorn::text::flag(details, "default", vorn::text::Spellings::Boolean).value_or(false)
                  ? QString()
                  : str(details, "profile");
  c.quiet = num(details, "quiet_seconds");
  c.idle = num(details, "idle_seconds");
  c.maxAgeMin = maxAgeMinutes(num(details, "max_age_seconds"));
  return c;
}

Json writebackSetParams(std::int64_t id, const WritebackChoice& c) {
  Json p = {{"volume_id", id}, {"profile", c.profile.isEmpty() ? std::string("default") : c.profile.toStdString()}};
  if (c.profile == QLatin1String("custom")) {
    p["quiet_seconds"] = c.quiet;
    p["idle_seconds"] = c.idle;
    std::int64_t seconds;
    if (__builtin_mul_overflow(c.maxAgeMin, std::int64_t{60}, &seconds))
      seconds = c.maxAgeMin > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    p["max_age_seconds"] = seconds;
  }
  return p;
}

QString writebackSummary(const Json& details) {
  return QStringLiteral("Uploads wait ") + str(details, "quiet_seconds") +
         QStringLiteral(" s after a block's last write and ") + str(details, "idle_seconds") +
         QStringLiteral(" s without any write, never longer than ") + secs(num(details, "max_age_seconds")) +
         QStringLiteral(".");
}

std::optional<QString> writebackWarning(const Json& details) {
  const Json u = sub(details, "in_use");
  if (u.empty()) return std::nullopt;
  bool differs = false;
  for (const char* k : {"quiet_seconds", "idle_seconds", "max_age_seconds"})
    differs = differs || str(u, k) != str(details, k);
  if (!differs) return std::nullopt;
  return QStringLiteral("The appliance still uses ") + str(u, "quiet_seconds") + QStringLiteral(" s / ") +
         str(u, "idle_seconds") + QStringLiteral(" s / ") + secs(num(u, "max_age_seconds")) +
         QStringLiteral(" until it restarts.");
}

// ---- space reclaim -----------------------------------------------------

QString reclaimSavedKey(std::int64_t id, const Json& volume) {
  return QString::number(id) + QStringLiteral("/") + str(volume, "reclaim");
}

QString reclaimStatus(const Json& details, bool iscsi) {
  const std::optional<bool> on = vorn::text::reclaimEnabled(details);
  QString t = !on ? QStringLiteral("Unknown") : *on ? QStringLiteral("On") : QStringLiteral("Off");
  if (vorn::text::flag(details, "default", vorn::text::Spellings::Boolean).value_or(false))
    t += QStringLiteral(" (the default)");
  t += QStringLiteral(" \u00b7 ");
  t += iscsi ? QStringLiteral("the computer that mounted this disk trims it; the target advertises UNMAP in 4 MiB units.")
             : QStringLiteral("the appliance trims its own filesystem.");
  const Json* last = vorn::text::findMember(details, "last_reclaim");
  if (last && last->is_object() && !last->empty())
    t += QStringLiteral(" Last reclaim: ") + gb(numReal(*last, "bytes")) + QStringLiteral(" at ") + str(*last, "at") +
         QStringLiteral(".");
  return t;
}

std::optional<QString> reclaimWarning(const Json& details) {
  const Json u = sub(details, "in_use");
  // What the appliance runs with, read as the setting is; nothing to say
  // while either is unknown (or the appliance's is not said).
  const std::optional<bool> e = vorn::text::switchIn(u, "enabled", std::nullopt);
  const std::optional<bool> on = vorn::text::reclaimEnabled(details);
  if (!e || !on || *e == *on) return std::nullopt;
  return QStringLiteral("The appliance still runs with reclaim ") + (*e ? QStringLiteral("on") : QStringLiteral("off")) +
         QStringLiteral(" until its next start.");
}

QStringList reclaimLimits(const Json& details) {
  QStringList out;
  const Json* l = vorn::text::findMember(details, "limits");
  if (!l || !l->is_array()) return out;
  for (const Json& e : *l) out << str(e);
  return out;
}

QString reclaimNowNote(const Json& reply) {
  return gb(numReal(asObject(reply), "reclaimed_bytes")) +
         QStringLiteral(" handed back; the store frees it at the next upload");
}

// ---- iSCSI -------------------------------------------------------------

QString maskedSecret() { return QString(12, QChar(0x2022)); }

std::optional<QString> iscsiSecret(const Json& d, const std::optional<QString>& localSecret) {
  const QString own = str(d, "chap_password");
  if (!own.isEmpty()) return own;
  return localSecret;
}

bool secretFromLog(const Json& d, const std::optional<QString>& localSecret) {
  return str(d, "chap_password").isEmpty() && localSecret.has_value();
}

QString iscsiLines(const Json& d, const char* os, const std::optional<QString>& localSecret, bool masked) {
  const Json commands = sub(d, "commands");
  const Json* lines = vorn::text::findMember(commands, os);
  QStringList out;
  if (lines && lines->is_array())
    for (const Json& e : *lines) out << str(e);
  const auto secret = iscsiSecret(d, localSecret);
  if (secret && secretFromLog(d, localSecret)) {
    const QString fill = masked ? maskedSecret() : *secret;
    for (QString& l : out) l.replace(kChapPlaceholder, fill);
  }
  return out.join(QLatin1Char('\n'));
}

QString portalRowValue(const Json& d) {
  // A portal that holds its port already is shown as it is.
  const QString portal = str(d, "portal");
  const auto parsed = vorn::text::parsePortal(portal.toStdString());
  QString v = parsed && parsed->port ? portal : portal + QStringLiteral(":") + str(d, "port");
  if (!vorn::text::flag(d, "portal_is_set", vorn::text::Spellings::Boolean).value_or(false))
    v += QStringLiteral("  (this Mac only)");
  return v;
}

QString copyPart(const QString& value) {
  const qsizetype at = value.indexOf(QStringLiteral("  ("));
  return at < 0 ? value : value.left(at);
}

QString portalSaveNotice(const QString& trimmed) {
  if (trimmed.isEmpty()) return QStringLiteral("Portal cleared: the target is reached from this Mac only.");
  return QStringLiteral("Portal saved. Other machines log in to ") + trimmed + QStringLiteral(".");
}

}  // namespace vornvale
