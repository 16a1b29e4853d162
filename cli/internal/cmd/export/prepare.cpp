// vorn export prepare: the operator's side of an export, run on a hub. Copies
// a volume's blocks off its object store into parts (directories, or zip
// files with --archive), ready for media or a download link.
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/cmd/export/common.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/sizes.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/exports/prepare.hpp"
#include "cli/internal/exports/seal.hpp"
#include "cli/internal/http/client.hpp"
#include "cli/internal/s3/client.hpp"
#include "cli/internal/sys/path.hpp"

namespace vorn::cmd {

namespace {

struct PrepareFlags {
  std::string endpoint, region, bucket, prefix, saltPrefix, out, partSize, recipient, label;
  bool plain = false, archive = false, insecureStore = false;
  std::int64_t parallel = exports::kDefaultParallel;
};

}  // namespace

std::unique_ptr<command::Command> newExportPrepareCmd(app& a) {
  auto c = std::make_unique<command::Command>();
  c->use = "prepare <volume>";
  c->shortHelp = "Operator: copy a volume's blocks off the store into parts, ready for media or a download link";
  c->longHelp =
      "Reads the volume's objects from the store with S3 credentials\n"
      "(VORN_EXPORT_S3_ACCESS_KEY / VORN_EXPORT_S3_SECRET_KEY: on a hub the\n"
      "tenant's MinIO root credentials, VORN_MINIO_ROOT_USER/PASSWORD in\n"
      "/etc/vorn/tenants/<bucket>.env, which also names the endpoint) and\n"
      "lays them out under --out: one directory per piece of media of\n"
      "--part-size, or with --archive one zip file per part (what a download\n"
      "link serves), each with its index, SHA256SUMS, README and a copy of\n"
      "the export manifest.\n"
      "\n"
      "An encrypted volume is exported as the ciphertext it is. A volume\n"
      "that is not encrypted must be sealed to the customer's export public\n"
      "key (--recipient, from their vorn export keygen); --plain exports it\n"
      "readable, on your say-so (the download link does this: the link is\n"
      "the secret).";
  c->example =
      "  # on the hub, as root: the tenant's store and credentials\n"
      "  . /etc/vorn/tenants/t-000012.env\n"
      "  VORN_EXPORT_S3_ACCESS_KEY=$VORN_MINIO_ROOT_USER VORN_EXPORT_S3_SECRET_KEY=$VORN_MINIO_ROOT_PASSWORD \\\n"
      "    vorn export prepare backups --endpoint http://$VORN_MINIO_IP:$VORN_MINIO_PORT --bucket t-000012 \\\n"
      "    --out /srv/export/job-1234 --part-size 100GB --label 'job 1234'\n"
      "  # a volume that was never encrypted, sealed to the customer's export key, for media\n"
      "  vorn export prepare docs --endpoint http://$VORN_MINIO_IP:$VORN_MINIO_PORT --bucket t-000012 \\\n"
      "    --out /srv/export/j2 --recipient vorn-export-pub-v1.<the customer's public key>\n"
      "  # zip parts for a download link (as the hub's export start does)\n"
      "  vorn export prepare docs --endpoint http://$VORN_MINIO_IP:$VORN_MINIO_PORT --bucket t-000012 \\\n"
      "    --out /srv/export/work/TOKEN --archive --plain --yes --part-size 100GB";
  c->args = command::exactArgs(1);
  auto f = std::make_shared<PrepareFlags>();
  auto& fl = c->flags();
  fl.addString("endpoint", "", "", "S3 endpoint of the store, e.g. http://127.0.0.1:9000 on a hub", &f->endpoint);
  fl.addString("region", "", "", "S3 region (default us-east-1; MinIO ignores it)", &f->region);
  fl.addString("bucket", "", "", "the tenant's bucket (t-000012)", &f->bucket);
  fl.addString("prefix", "", "", "object prefix, when not <volume>/ (a pre-prefix volume at the bucket root: --prefix '')",
               &f->prefix);
  fl.addString("salt-prefix", "", "",
               "the prefix the volume's key is salted with, when not the volume's own (a promoted copy: its source's, "
               "e.g. testvol/)",
               &f->saltPrefix);
  fl.addString("out", "", "", "directory to create the part directories in", &f->out);
  fl.addString("part-size", "", "", "most a part may hold (100GB for BD-R XL, 18TB for LTO-9); default one part",
               &f->partSize);
  fl.addString("recipient", "", "", "customer's export public key, for a volume that is not encrypted", &f->recipient);
  fl.addBool("plain", "", false, "export a volume that is not encrypted as it is (anyone with the media can read it)",
             &f->plain);
  fl.addBool("archive", "", false, "write each part as one zip file (stored, not compressed) instead of a directory",
             &f->archive);
  fl.addString("label", "", "", "free text recorded in the export (job or ticket number)", &f->label);
  fl.addInt64("parallel", "", exports::kDefaultParallel, "objects fetched at once", &f->parallel);
  fl.addBool("insecure-store", "", false, "skip TLS verification towards the store", &f->insecureStore);

  c->run = [&a, f](command::Command& cmd, const command::Args& args) -> sys::Status {
    const std::string& volume = args[0];
    if (auto st = checkName("volume", volume); !st) return st;
    if (f->endpoint.empty() || f->bucket.empty() || f->out.empty())
      return sys::fail(usage("--endpoint, --bucket and --out are required"));
    if (auto u = checkURL("endpoint", f->endpoint); !u) return sys::fail(u.error());
    if (auto st = checkName("bucket", f->bucket); !st) return st;
    std::int64_t partSize = 0;
    if (!f->partSize.empty()) {
      auto n = parseByteSize(f->partSize);
      if (!n) return sys::fail(usage("--part-size: " + n.error().text()));
      if (*n < exports::kMinPartSize)
        return sys::fail(usage(fmt::format("--part-size must be at least {}MB", exports::kMinPartSize >> 20)));
      partSize = *n;
    }
    if (!f->recipient.empty() && f->plain) return sys::fail(usage("--recipient and --plain exclude each other"));
    if (!f->recipient.empty())
      if (auto k = exports::ParsePublic(f->recipient); !k) return sys::fail(usage("--recipient: " + k.error().text()));
    if (f->parallel < 1 || f->parallel > 32) return sys::fail(usage("--parallel must be between 1 and 32"));

    // Credentials never on the command line, where other users can read them.
    const std::string accessKey = sys::envOr("VORN_EXPORT_S3_ACCESS_KEY");
    const std::string secretKey = sys::envOr("VORN_EXPORT_S3_SECRET_KEY");
    if (accessKey.empty() || secretKey.empty())
      return sys::fail(
          "set VORN_EXPORT_S3_ACCESS_KEY and VORN_EXPORT_S3_SECRET_KEY in the environment (never on the command line)");

    http::Options ho;
    ho.timeout = std::chrono::seconds(600);
    if (f->insecureStore) {
      ho.insecure = true;
      ho.proxyFromEnv = false;
    }
    auto store = exports::NewS3(f->endpoint, f->region, accessKey, secretKey,
                                std::make_shared<const http::Client>(ho));
    if (!store) return sys::fail(usage(store.error().text()));

    if (f->plain)
      if (auto st = a.confirm(fmt::format("Export volume {} readable to anyone holding the media?", volume)); !st)
        return st;

    const output::Printer& p = *a.printer;
    ProgressReporter progress(a.errOut);
    exports::PrepareOptions o;
    o.S3 = std::make_shared<const exports::S3>(std::move(*store));
    o.Bucket = f->bucket;
    o.Volume = volume;
    if (cmd.flags().changed("prefix")) o.Prefix = f->prefix;
    o.SaltPrefix = f->saltPrefix;
    o.Out = f->out;
    o.PartSize = partSize;
    o.Recipient = f->recipient;
    o.Plain = f->plain;
    o.Archive = f->archive;
    o.Label = f->label;
    o.Tool = "vorn " + a.build.Version;
    o.Parallel = static_cast<int>(f->parallel);
    o.Progress = [&](std::int64_t done, std::int64_t total, std::int64_t) {
      progress.tick([&] { return fmt::format("  {} / {} blocks", done, total); }, done == total);
    };
    o.Log = [&](const std::string& msg) { p.Notice("{}", msg); };
    // What an earlier run left in --out: said whatever the output form, as
    // it changes what the folder holds.
    o.Found = [&](const std::string& msg) { (void)output::Write(a.errOut, "vorn: " + output::Escape(msg) + "\n"); };
    progress.start();
    auto r = exports::Prepare({}, o);
    if (!r) return sys::fail(r.error());

    const exports::Manifest& m = r->manifest;
    nlohmann::json j;
    j["blocks"] = m.blocks.exported;
    j["bytes"] = m.blocks.bytes;
    j["export_id"] = m.export_id;
    j["parts"] = r->Dirs;
    j["scheme"] = m.encryption.scheme;
    j["volume"] = m.volume.name;
    std::vector<output::KV> kv{
        {"export id", m.export_id},
        {"volume", m.volume.name},
        {"scheme", m.encryption.scheme},
        {"blocks", std::to_string(m.blocks.exported)},
        {"bytes", std::to_string(m.blocks.bytes)},
        {"parts", std::to_string(r->Dirs.size())},
    };
    for (std::size_t i = 0; i < r->Dirs.size(); i++) kv.emplace_back(fmt::format("part {}", i + 1), r->Dirs[i]);
    if (auto st = p.PrintKV(kv, j); !st) return st;
    if (f->archive)
      p.Notice("each part is one zip file; `vorn export verify <file>` checks it, the customer's vorn reads it without "
               "unpacking");
    else
      p.Notice("write each part directory to its own medium, then `vorn export verify <medium>` before it ships");
    return {};
  };
  return c;
}

}  // namespace vorn::cmd
