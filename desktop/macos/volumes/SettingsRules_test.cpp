// The settings panels' and iSCSI card's rules without widgets.
#include "desktop/macos/volumes/SettingsRules.hpp"
#include "desktop/macos/core/Lenient.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vornvale {
namespace {

TEST(CompressionRow, KeysLoadsLabelsAndParams) {
  EXPECT_EQ(compressionSavedKey(42, Json{{"compression", "zstd"}, {"compression_level", 9}}), "42/zstd/9");
  EXPECT_EQ(compressionSavedKey(42, Json::object()), "42//");
  EXPECT_EQ(loadedCompression(Json::object()), (CompressionSetting{"zstd", 3}));
  EXPECT_EQ(loadedCompression(Json{{"compression", "deflate"}}), (CompressionSetting{"deflate", 6}));
  EXPECT_EQ(loadedCompression(Json{{"compression", "off"}, {"compression_level", -1}}), (CompressionSetting{"off", 3}));
  EXPECT_EQ(loadedCompression(Json{{"compression", "zstd"}, {"compression_level", 12}}), (CompressionSetting{"zstd", 12}));
  const Json off = "off", none = "", zstd = "zstd", three = 3;
  EXPECT_EQ(compressionLabel(&off, &three), "off");
  EXPECT_EQ(compressionLabel(&none, &three), "?");
  EXPECT_EQ(compressionLabel(nullptr, nullptr), "?");
  EXPECT_EQ(compressionLabel(&zstd, &three), "zstd 3");
  EXPECT_EQ(compressionLabel(&zstd, nullptr), "zstd ");
  EXPECT_EQ(compressionSetParams(4, "off", 9), (Json{{"volume_id", 4}, {"compression", "off"}}));
  EXPECT_EQ(compressionSetParams(4, "zstd", 3), (Json{{"volume_id", 4}, {"compression", "zstd"}, {"level", 3}}));
}

TEST(CompressionRow, LinesFromDetailsAndStats) {
  const ApplianceLine restart =
      compressionApplianceLine(Json{{"restart_needed", true}, {"compression", "zstd"}, {"level", 9},
                                    {"in_use", {{"compression", "deflate"}, {"level", 6}}}});
  EXPECT_EQ(restart.kind, ApplianceLine::Kind::restart);
  EXPECT_EQ(restart.text, "Saved zstd 9. The appliance still uses deflate 6 until it restarts.");
  EXPECT_EQ(compressionApplianceLine(Json{{"restart_needed", 1}, {"in_use", {{"compression", "off"}}}}).text,
            "In use: off.");
  EXPECT_EQ(compressionApplianceLine(Json{{"in_use", {{"level", 3}}}}).text, "In use: ?.");
  EXPECT_EQ(compressionApplianceLine(Json::object()).kind, ApplianceLine::Kind::none);

  const auto full = savingsLine(Json{{"ratio", 1.8}, {"logical_bytes", 12884901888}, {"stored_bytes", 7161505792},
                                     {"saved_pct", "44"}},
                                true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bold + full->rest, "1.8\u00d7 \u2014 12.0 GiB of current blocks stored in 6.67 GiB, 44% saved");
  const auto ratioOnly = savingsLine(Json{{"ratio", 2}}, true);
  EXPECT_EQ(ratioOnly->bold + ratioOnly->rest, "2\u00d7 \u2014 0.0 GiB of current blocks stored in 0.00 GiB, % saved");
  EXPECT_EQ(savingsLine(Json::object(), true)->rest, "Savings appear once the store has been measured.");
  EXPECT_FALSE(savingsLine(Json::object(), false));

  EXPECT_EQ(compressionNote(Json{{"restart_needed", true}, {"applies", "x"}}), std::nullopt);
  EXPECT_EQ(compressionNote(Json{{"applies", "at the next start"}}), "at the next start");
  EXPECT_EQ(compressionNote(Json::object()), "");
  EXPECT_EQ(gibText(1610612736, 1), "1.5 GiB");
  EXPECT_EQ(gibText(0, 2), "0.00 GiB");
}

TEST(DedupLine, Texts) {
  const DedupTexts t = dedupTexts(Json{{"dedup_ratio", 3}, {"compression_ratio", "1.7"}, {"overall_ratio", 5.1},
                                       {"logical_bytes", 128849018880}, {"physical_bytes", 25265145446}},
                                  true);
  EXPECT_EQ(t.lead + t.ratios + t.overall + t.sizes,
            "History dedup: 3\u00d7 dedup \u00b7 1.7\u00d7 compression \u00b7 5.1\u00d7 overall \u2014 120.0 GiB of "
            "history kept in 23.53 GiB.");
  EXPECT_TRUE(t.explain.startsWith("A block unchanged"));
  const DedupTexts bare = dedupTexts(Json{{"x", 1}}, true);
  EXPECT_EQ(bare.ratios + bare.overall + bare.sizes,
            "\u00d7 dedup \u00b7 \u00d7 compression \u00b7 \u00d7 overall \u2014 0.0 GiB of history kept in 0.00 GiB.");
  // A ratio out of its range is unknown, never a figure.
  // Out-of-range figures read "unknown", never "0×", "-0.00 GiB" or billions of GiB.
  const DedupTexts absurd = dedupTexts(
      Json{{"dedup_ratio", 0}, {"compression_ratio", 1}, {"overall_ratio", 0}, {"logical_bytes", -5}, {"physical_bytes", 1e300}},
      true);
  EXPECT_EQ(absurd.ratios + absurd.overall + absurd.sizes,
            "unknown dedup \u00b7 1\u00d7 compression \u00b7 unknown overall \u2014 unknown of history kept in unknown.");
  const auto absurdSavings = savingsLine(Json{{"ratio", 2}, {"logical_bytes", -1}, {"stored_bytes", 1e300}}, true);
  ASSERT_TRUE(absurdSavings);
  EXPECT_EQ(absurdSavings->rest, "\u2014 unknown of current blocks stored in unknown, % saved");
  const DedupTexts wild = dedupTexts(Json{{"dedup_ratio", -2}, {"compression_ratio", 1e300}, {"overall_ratio", 2}}, true);
  EXPECT_EQ(wild.ratios + wild.overall, "unknown dedup \u00b7 unknown compression \u00b7 2\u00d7 overall");
  const auto wildSavings = savingsLine(Json{{"ratio", -1}, {"saved_pct", 250}}, true);
  ASSERT_TRUE(wildSavings);
  EXPECT_TRUE(wildSavings->bold.startsWith("unknown"));
  EXPECT_TRUE(wildSavings->rest.endsWith("unknown% saved")) << wildSavings->rest.toStdString();
  EXPECT_EQ(dedupTexts(Json::object(), true).ratios, "nothing archived yet.");
  EXPECT_TRUE(dedupTexts(Json::object(), true).explain.startsWith("Recent history is kept in full"));
  EXPECT_EQ(dedupTexts(Json::object(), false).ratios, "\u2026");
  EXPECT_EQ(dedupTexts(Json::object(), false).explain, "");
}

TEST(WritebackLine, Sentences) {
  struct Case {
    Json wb;
    std::optional<QString> want;
  } cases[] = {
      {Json::object(), std::nullopt},
      {Json{{"state", "busy"}}, "Synced: nothing is waiting to upload."},
      {Json{{"backlog_blocks", 0}, {"last_consistent_at", 5}}, "Synced: nothing is waiting to upload."},
      {Json{{"backlog_blocks", 0}, {"last_consistent_at", ""}}, "Synced: nothing is waiting to upload."},
      {Json{{"backlog_blocks", 0}, {"last_consistent_at", "yesterday"}},
       "Synced: nothing is waiting to upload. Last crash-consistent point offsite: yesterday."},
      {Json{{"backlog_blocks", 3}, {"backlog_bytes", 1610612736}, {"oldest_unuploaded_seconds", 125},
            {"catch_up_seconds", 40.5}, {"state", "busy"}},
       "Waiting to upload: 1.5 GB; the oldest waiting write is 2 min old, about 40 s to catch up \u2014 held while the "
       "volume is being written."},
      {Json{{"backlog_blocks", 1}, {"catch_up_seconds", "40"}, {"state", "quiet"}, {"quiet_seconds", 15}},
       "Waiting to upload: unknown; the oldest waiting write is 0 s old \u2014 uploads start 15 s after writes pause."},
      // A state word is read with all white space around it trimmed.
      {Json{{"backlog_blocks", 1}, {"state", "Busy\n"}},
       "Waiting to upload: unknown; the oldest waiting write is 0 s old \u2014 held while the volume is being written."},
      {Json{{"backlog_blocks", 0}, {"state", "idle\n"}, {"last_consistent_at", "yesterday"}},
       "Synced: nothing is waiting to upload. Last crash-consistent point offsite: yesterday."},
      {Json{{"backlog_blocks", 1}, {"backlog_bytes", -5}, {"catch_up_seconds", -4}, {"state", "other"}},
       "Write-back other. Waiting to upload: unknown; the oldest waiting write is 0 s old."},
      {Json{{"backlog_blocks", 1}, {"catch_up_seconds", 1e300}},
       "Waiting to upload: unknown; the oldest waiting write is 0 s old, about 2562047788015215.5 h to catch up."},
      // Bytes or an oldest write that wait say so, whatever the blocks say or
      // lack; one that cannot be read is not nothing. A state not shown says
      // nothing.
      {Json{{"state", "idle"}, {"backlog_bytes", 524288000}, {"oldest_unuploaded_seconds", 3600}},
       "Waiting to upload: 0.5 GB; the oldest waiting write is 60 min old."},
      {Json{{"backlog_blocks", 0}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 30}, {"state", "clean"}},
       "Waiting to upload: unknown; the oldest waiting write is 30 s old."},
      {Json{{"backlog_blocks", 0}, {"backlog_bytes", "lots"}},
       "Waiting to upload: unknown; the oldest waiting write is 0 s old."},
      // A count of blocks that is no whole number is unknown, never synced.
      {Json{{"backlog_blocks", 0.5}, {"backlog_bytes", 0}, {"oldest_unuploaded_seconds", 0}},
       "Waiting to upload: unknown; the oldest waiting write is 0 s old."},
      // An oldest write that cannot be read is unknown, as `vorn volume
      // status` says it; one in digits is the number it spells.
      {Json{{"backlog_blocks", 2}, {"backlog_bytes", 1610612736}, {"oldest_unuploaded_seconds", -5}},
       "Waiting to upload: 1.5 GB; the age of the oldest waiting write is unknown."},
      {Json{{"backlog_blocks", 2}, {"backlog_bytes", 1610612736}, {"oldest_unuploaded_seconds", "125"}},
       "Waiting to upload: 1.5 GB; the oldest waiting write is 2 min old."},
  };
  for (const Case& c : cases) EXPECT_EQ(writebackLineText(c.wb, true), c.want) << c.wb.dump();
  // A write-back in trouble is said in its own words, with its last error,
  // whatever waits and whatever the verdict.
  const Case troubled[] = {
      {Json{{"state", "failed"}, {"backlog_blocks", 0}}, "Write-back failed."},
      {Json{{"state", "refused"}, {"last_error", "403 AccessDenied"}}, "Write-back refused: 403 AccessDenied."},
      {Json{{"state", "STALLED"}, {"backlog_blocks", 2}, {"backlog_bytes", 1610612736}},
       "Write-back STALLED. Waiting to upload: 1.5 GB; the oldest waiting write is 0 s old."},
      // A state that is no text is unknown, never "Synced".
      {Json{{"state", {{"name", "stalled"}}}, {"backlog_blocks", 0}}, "Write-back state unknown."},
  };
  for (const Case& c : troubled)
    for (bool synced : {true, false}) EXPECT_EQ(writebackLineText(c.wb, synced), c.want) << c.wb.dump();
  // Nothing waiting claims "Synced" only with the volume's verdict; what
  // waits is said whatever the verdict.
  EXPECT_EQ(writebackLineText(Json{{"backlog_blocks", 0}}, false), std::nullopt);
  EXPECT_EQ(writebackLineText(Json{{"state", "idle"}}, false), std::nullopt);
  EXPECT_EQ(writebackLineText(cases[5].wb, false), cases[5].want);
  EXPECT_EQ(writebackLineText(cases[9].wb, false), cases[9].want);
}

TEST(WritebackRow, LoadSaveAndWarning) {
  EXPECT_EQ(writebackSavedKey(7, Json{{"writeback_profile", "vm"}}), "7/vm");
  struct Round {
    Json seconds;
    std::int64_t minutes;
  } rounds[] = {{600, 10}, {89, 1}, {90, 2}, {0, 1}, {nullptr, 1}, {-500, 1},
                {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() / 60}};
  for (const Round& r : rounds)
    EXPECT_EQ(loadedWriteback(Json{{"max_age_seconds", r.seconds}}).maxAgeMin, r.minutes) << r.seconds.dump();
  EXPECT_EQ(loadedWriteback(Json{{"default", true}, {"profile", "files"}, {"quiet_seconds", 15}, {"idle_seconds", 5}}),
            (WritebackChoice{"", 15, 5, 1}));
  EXPECT_EQ(loadedWriteback(Json{{"default", 1}, {"profile", "files"}}).profile, "files");
  EXPECT_EQ(loadedWriteback(Json::object()), (WritebackChoice{"", 0, 0, 1}));

  EXPECT_EQ(writebackSetParams(3, {"custom", 30, 10, 15}),
            (Json{{"volume_id", 3}, {"profile", "custom"}, {"quiet_seconds", 30}, {"idle_seconds", 10}, {"max_age_seconds", 900}}));
  EXPECT_EQ(writebackSetParams(3, {"", 30, 10, 15}), (Json{{"volume_id", 3}, {"profile", "default"}}));
  EXPECT_EQ(writebackSetParams(3, {"vm", 1, 1, 1}), (Json{{"volume_id", 3}, {"profile", "vm"}}));

  const Json saved = {{"quiet_seconds", 15}, {"idle_seconds", 5}, {"max_age_seconds", 600}};
  EXPECT_EQ(writebackSummary(saved),
            "Uploads wait 15 s after a block's last write and 5 s without any write, never longer than 10 min.");
  Json same = saved;
  same["in_use"] = {{"quiet_seconds", "15"}, {"idle_seconds", 5}, {"max_age_seconds", 600}};
  EXPECT_EQ(writebackWarning(same), std::nullopt);
  EXPECT_EQ(writebackWarning(saved), std::nullopt);
  Json other = saved;
  other["in_use"] = {{"quiet_seconds", 30}, {"idle_seconds", 5}, {"max_age_seconds", 600}};
  EXPECT_EQ(writebackWarning(other), "The appliance still uses 30 s / 5 s / 10 min until it restarts.");
}

TEST(ReclaimRow, StatusWarningLimits) {
  EXPECT_EQ(reclaimSavedKey(2, Json{{"reclaim", true}}), "2/1");
  // The setting reads as the change rule and `vorn volume reclaim` read it
  // (vorn::text::reclaimEnabled): on when not said, "no" is off, a value
  // that says neither is unknown.
  EXPECT_EQ(reclaimStatus(Json::object(), false), "On \u00b7 the appliance trims its own filesystem.");
  EXPECT_EQ(reclaimStatus(Json{{"enabled", "no"}}, false), "Off \u00b7 the appliance trims its own filesystem.");
  EXPECT_EQ(reclaimStatus(Json{{"enabled", "maybe"}}, false), "Unknown \u00b7 the appliance trims its own filesystem.");
  EXPECT_EQ(reclaimStatus(Json{{"enabled", false}, {"default", true}}, false),
            "Off (the default) \u00b7 the appliance trims its own filesystem.");
  EXPECT_EQ(reclaimStatus(Json{{"last_reclaim", {{"bytes", 1073741824}, {"at", "2026-03-01T10:00:00Z"}}}}, true),
            "On \u00b7 the computer that mounted this disk trims it; the target advertises UNMAP in 4 MiB units. Last "
            "reclaim: 1 GB at 2026-03-01T10:00:00Z.");
  EXPECT_EQ(reclaimStatus(Json{{"last_reclaim", Json::object()}}, false), "On \u00b7 the appliance trims its own filesystem.");
  EXPECT_EQ(reclaimWarning(Json{{"enabled", false}, {"in_use", {{"enabled", true}}}}),
            "The appliance still runs with reclaim on until its next start.");
  EXPECT_EQ(reclaimWarning(Json{{"enabled", false}, {"in_use", {{"enabled", 1}}}}),
            "The appliance still runs with reclaim on until its next start.");
  EXPECT_EQ(reclaimWarning(Json{{"enabled", false}, {"in_use", {{"enabled", "maybe"}}}}), std::nullopt);
  EXPECT_EQ(reclaimWarning(Json{{"enabled", "maybe"}, {"in_use", {{"enabled", true}}}}), std::nullopt);
  EXPECT_EQ(reclaimWarning(Json{{"enabled", false}, {"in_use", Json::object()}}), std::nullopt);
  EXPECT_EQ(reclaimWarning(Json{{"in_use", {{"enabled", true}}}}), std::nullopt);
  EXPECT_EQ(reclaimLimits(Json{{"limits", {"whole 4 MiB blocks only", 7}}}), (QStringList{"whole 4 MiB blocks only", "7"}));
  EXPECT_EQ(reclaimLimits(Json{{"limits", "x"}}), QStringList{});
  EXPECT_EQ(reclaimNowNote(Json::object()), "0 GB handed back; the store frees it at the next upload");
}

TEST(Iscsi, LinesSecretsAndRows) {
  const Json lines = {{"linux", {"iscsiadm --password <CHAP secret> <CHAP secret>", 3, nullptr}},
                      {"windows", "not an array"}};
  const Json fromLog = {{"commands", lines}};
  const Json withOwn = {{"commands", lines}, {"chap_password", "issued"}};
  EXPECT_EQ(iscsiLines(fromLog, "linux", QString("s3cret"), false), "iscsiadm --password s3cret s3cret\n3\n");
  EXPECT_EQ(iscsiLines(fromLog, "linux", QString("s3cret"), true),
            "iscsiadm --password " + maskedSecret() + " " + maskedSecret() + "\n3\n");
  EXPECT_EQ(iscsiLines(withOwn, "linux", QString("s3cret"), false),
            "iscsiadm --password <CHAP secret> <CHAP secret>\n3\n");
  EXPECT_EQ(iscsiLines(fromLog, "linux", std::nullopt, false), "iscsiadm --password <CHAP secret> <CHAP secret>\n3\n");
  EXPECT_EQ(iscsiLines(fromLog, "windows", QString("s"), false), "");
  EXPECT_EQ(iscsiLines(Json::object(), "linux", QString("s"), false), "");

  EXPECT_EQ(iscsiSecret(withOwn, QString("local")), "issued");
  EXPECT_EQ(iscsiSecret(fromLog, QString("local")), "local");
  EXPECT_FALSE(secretFromLog(withOwn, QString("local")));
  EXPECT_TRUE(secretFromLog(fromLog, QString("local")));
  EXPECT_EQ(maskedSecret(), QString(12, QChar(0x2022)));

  // A portal is shown with its port, unless it holds one already.
  const struct {
    Json d;
    const char* shown;
  } portals[] = {
      {{{"portal", "127.0.0.1"}, {"port", 3260}}, "127.0.0.1:3260  (this Mac only)"},
      {{{"portal", "10.0.0.5"}, {"port", "3260"}, {"portal_is_set", true}}, "10.0.0.5:3260"},
      {{{"portal", "HOST-A.example:3270"}, {"port", 3260}, {"portal_is_set", true}}, "HOST-A.example:3270"},
      {{{"portal", "[fd00::5]:3270"}, {"port", 3260}, {"portal_is_set", true}}, "[fd00::5]:3270"},
      {{{"portal", "[fd00::5]"}, {"port", 3260}, {"portal_is_set", true}}, "[fd00::5]:3260"},
  };
  for (const auto& p : portals) EXPECT_EQ(portalRowValue(p.d), QString::fromUtf8(p.shown)) << p.d.dump();
  EXPECT_EQ(copyPart(portalRowValue(portals[2].d)), "HOST-A.example:3270");
  EXPECT_EQ(copyPart("127.0.0.1:3260  (this Mac only)"), "127.0.0.1:3260");
  EXPECT_EQ(copyPart("a (b)"), "a (b)");
  EXPECT_EQ(portalSaveNotice(""), "Portal cleared: the target is reached from this Mac only.");
  EXPECT_EQ(portalSaveNotice("10.0.0.5"), "Portal saved. Other machines log in to 10.0.0.5.");
}

}  // namespace
}  // namespace vornvale
