/*
 * Builds the plain text a recipient reads, from a manifest or an image name. Readme derives a few
 * wording choices first (zip or directory, part number, key argument) and then appends the text
 * line by line, branching on the encryption scheme and on how the volume was served. For an iSCSI
 * volume it calls MountInstructions and indents the result under its own step. The functions keep
 * no state between calls and return the finished text; writing it anywhere is left to the caller.
 */
#include "cli/internal/exports/readme.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/keyfile.hpp"

namespace vorn::exports {

// The image name goes into the text exactly as given, path included and without shell quoting. The
// Windows entry depends on vhd; the macOS and Linux entries are the same either way.
std::string MountInstructions(std::string_view image, bool vhd) {
  std::string_view base = image;
  // Only one trailing ".img" is dropped, so "a.img.img" gives "a.img.vhd" and "disk.raw", which
  // has none, gives "disk.raw.vhd".
  if (base.ends_with(".img")) base.remove_suffix(4);
  const std::string vhdName = fmt::format("{}.vhd", base);
  // Without a footer the lead ends in a line feed and nine spaces, which puts "Disk Management" in
  // the same column as the text after "Windows: ".
  const std::string lead = vhd ? fmt::format("{} carries a VHD footer: ", image)
                               : fmt::format("vorn export open ... --out {} --vhd  (adds a VHD footer), then\n         ",
                                             vhdName);
  return fmt::format(
      "Windows: {}Disk Management > Action > Attach VHD, read-only; the disk appears\n"
      "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
      "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly {}\n"
      "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
      "         appears in Disk Utility).\n"
      "Linux:   sudo losetup -rfP --show {}   then mount the partition it prints\n"
      "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n",
      lead, image, image);
}

// The first group takes the one to three digits left over, and each later group is a comma and
// three digits: 1234567 has seven digits, so it starts with "1" and goes on with ",234" and
// ",567".
std::string commas(std::int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  std::size_t lead = digits.size() % 3;
  // A digit count divisible by three needs a full first group; with a lead of 0, 100000 would come
  // out as ",100,000".
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return out;
}

std::string Readme(const Manifest& m) {
  // One zip part is enough to give the whole text the zip wording.
  const bool zip = std::any_of(m.parts.begin(), m.parts.end(),
                               [](const PartInfo& p) { return p.container == kContainerZip; });
  const std::int64_t total = static_cast<std::int64_t>(m.parts.size());
  // Besides choosing the number in the title, this keeps n - 1 a valid index into the parts
  // whenever there is at least one.
  const std::int64_t n = m.part >= 1 && m.part <= total ? m.part : 1;
  const std::string_view title = zip ? "EXPORT" : "PHYSICAL EXPORT";
  const std::string_view noun = zip ? "these files" : "this media";
  const std::string_view folder = zip ? "<folder or zip files>" : "<folder>";
  // The leading space belongs to the argument, so the commands below can put it directly after the
  // folder and leave no double space when there is no key.
  const std::string keyArg = m.encryption.scheme == kSchemeNone ? "" : " --key <key file>";
  const std::string& name = m.volume.name;
  const std::string size = commas(m.blocks.size_bytes);

  std::string r;
  // Adds the line feed itself, so callers pass the text without one; an empty string gives a blank
  // line.
  auto line = [&r](std::string_view s) {
    r += s;
    r += '\n';
  };
  line(fmt::format("VORN {} -- volume {}, part {} of {}", title, text::quote(name), n, total));
  line(fmt::format("export id {}, written {} by {}", m.export_id, m.created_at, m.tool));
  if (!m.label.empty()) line(fmt::format("label: {}", m.label));
  line("");
  line("WHAT THIS IS");
  line(fmt::format("The blocks of volume {} exactly as the storage held them, one file per", text::quote(name)));
  if (zip) {
    line("block under blocks/ inside this zip file (stored, not compressed: vorn");
    line("reads them in place, you need not unpack it), with the metadata the storage");
    line("kept for each block in index.jsonl and a checksum of every file in SHA256SUMS.");
  } else {
    line("block under blocks/, with the metadata the storage kept for each block in");
    line("index.jsonl and a checksum of every file in SHA256SUMS.");
  }
  line(fmt::format("The volume is {} bytes in blocks of {} bytes; {} blocks are on this export", size,
                   m.blocks.block_bytes, m.blocks.exported));
  line("(blocks that were all zero are not stored and read back as zeros).");
  if (!m.volume.presentation_type.empty()) line(fmt::format("The volume was served as {}.", m.volume.presentation_type));
  // A single part gets no parts list. Here total is at least 2 and n lies in 1..total, so the
  // lookup of this part's own entry stays in range.
  if (total > 1) {
    const PartInfo& self = m.parts[static_cast<std::size_t>(n - 1)];
    line("");
    line(fmt::format("The export is in {} parts; you need all of them. This part holds blocks", total));
    line(fmt::format("{} to {}. Parts:", BlockName(self.first_block), BlockName(self.last_block)));
    // A part with no file name is listed by its directory name instead.
    for (const PartInfo& p : m.parts)
      line(fmt::format("  {:2}  {}  ({} blocks, {} bytes)", p.n, p.file.empty() ? p.dir : p.file, p.blocks,
                       commas(p.bytes)));
  }
  line("");
  line("HOW IT IS PROTECTED");
  const std::string& scheme = m.encryption.scheme;
  // The three schemes differ in who can read the blocks and which key opens them, so each needs
  // its own text; a change to how a scheme works has to be carried over here.
  if (scheme == kSchemeNone) {
    line("The volume was not encrypted and was exported as it is. ANYONE HOLDING");
    line(fmt::format("{} CAN READ IT; keep them accordingly.", text::asciiUpper(noun)));
  } else if (scheme == kSchemeRecipient) {
    line("The volume was not encrypted in storage, so every block was sealed, while");
    line("preparing this export, to the public key you sent with the request:");
    line(fmt::format("  {}", m.encryption.recipient));
    line("Only the matching private key opens it: the file `vorn export keygen`");
    line(fmt::format("wrote (~/.vorn/export-*.key). Whoever prepared or carried {} cannot", noun));
    line("read it.");
  } else if (scheme == kSchemeVolumeKey) {
    line("The volume was encrypted on your own computer, by the appliance, with a key");
    line(fmt::format("only you hold ({}). The blocks here are that ciphertext, untouched: nobody", kCipherAES128CBC));
    line(fmt::format("who prepared, carried or stored {} can read them. To open them you", noun));
    line("need the volume's key file -- the one the appliance was run with, usually");
    line(fmt::format("~/.vorn/{} on the computer that served the volume.", text::volumeKeyFileName(name)));
    // The fingerprint is optional in the manifest, and the sentence is left out when it is empty.
    if (!m.encryption.key_fingerprint.empty())
      line(fmt::format("The right key has fingerprint {}; vorn checks it before reading a block.",
                       m.encryption.key_fingerprint));
    line("Without the key the data cannot be read, by anyone, and there is no reset.");
  }
  line("");
  line("HOW TO OPEN IT");
  line(fmt::format("1. Install vorn on Linux, macOS or Windows: {}/cli", kWebSite));
  if (zip) {
    line("2. Put every part's zip file in one folder (do not unpack them).");
  } else {
    line("   (the recovery USB, if you have one, carries the installers too).");
    line("2. Copy every part directory to one folder on a disk with room for the");
    line(fmt::format("   volume ({} bytes), or point vorn at the media directly.", size));
  }
  line(fmt::format("3. Check the files:      vorn export verify {}", folder));
  // An iSCSI volume is offered only as a disk image, since its filesystem is the recipient's
  // choice; any other type gets the extract command first and the image as the alternative.
  if (m.volume.presentation_type == "iscsi") {
    line(fmt::format("4. Write the disk image: vorn export open {}{} --out {}.img", folder, keyArg, name));
    line("   This volume was an iSCSI disk: the filesystem on it is whatever you");
    line("   formatted it with, so vorn gives you the whole disk back as an image");
    line(fmt::format("   ({} bytes; the file is sparse where the disk was empty) and your", size));
    line("   operating system opens it:");
    // The command printed above has no --vhd, so the image is described as having no footer, under
    // the same name that command writes.
    const std::string steps = MountInstructions(name + ".img", false);
    // rest is a view into steps, which therefore has to stay alive and unchanged until the loop
    // ends.
    std::string_view rest = steps;
    while (!rest.empty()) {
      // Each line is indented by three spaces to sit under step 4. The text ends in a line feed,
      // so the loop normally stops when rest is empty; the npos check also covers a last line
      // without one.
      auto nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      if (!l.empty()) line(fmt::format("   {}", l));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  } else {
    line(fmt::format("4. Get the files out:    vorn export extract {}{} --to <destination>", folder, keyArg));
    line(fmt::format("   or the raw disk image: vorn export open {}{} --out {}.img", folder, keyArg, name));
    line("   (an ext4 image: mount it read-only on Linux, or open it with 7-Zip).");
  }
  line(fmt::format("5. vorn export show {} describes the export without a key.", folder));
  line("");
  line(fmt::format("The format is documented at {}/docs/physical-export", kWebSite));
  line("and in the vorn source; the block format is s3backer's, an open project.");
  return r;
}

}  // namespace vorn::exports
