/*
 * Pins the texts of the export README and the attach instructions. Full comparisons hold the
 * complete wording for a zip export in two parts and for both forms of the attach instructions,
 * while substring checks cover the variants that differ in a few places. The README tests start
 * from the manifest twoZipParts returns; the directory test changes its own copy step by step, so
 * its later checks depend on the earlier edits.
 */
#include "cli/internal/exports/readme.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::exports {
namespace {

// Compares the whole text, so a changed space or line break fails here too. The second case passes
// a path with a directory, which has to reach all three entries unchanged, and shows that no
// second open command is printed once the footer is there.
TEST(MountInstructions, WithAndWithoutAFooter) {
  EXPECT_EQ(MountInstructions("vol1.img", false),
            "Windows: vorn export open ... --out vol1.vhd --vhd  (adds a VHD footer), then\n"
            "         Disk Management > Action > Attach VHD, read-only; the disk appears\n"
            "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
            "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly vol1.img\n"
            "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
            "         appears in Disk Utility).\n"
            "Linux:   sudo losetup -rfP --show vol1.img   then mount the partition it prints\n"
            "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n");
  EXPECT_EQ(MountInstructions("/tmp/disk.vhd", true),
            "Windows: /tmp/disk.vhd carries a VHD footer: Disk Management > Action > Attach VHD, read-only; the disk appears\n"
            "         with the letters and filesystem you gave it (NTFS, exFAT, ...).\n"
            "macOS:   hdiutil attach -imagekey diskimage-class=CRawDiskImage -readonly /tmp/disk.vhd\n"
            "         (a filesystem macOS knows mounts by itself; otherwise the disk\n"
            "         appears in Disk Utility).\n"
            "Linux:   sudo losetup -rfP --show /tmp/disk.vhd   then mount the partition it prints\n"
            "         (or the whole device) read-only: sudo mount -o ro /dev/loop0p1 /mnt\n");
}

// Covers how the .vhd name is derived: an ending other than .img is kept, just one .img is
// removed, and a name that is nothing but ".img" leaves an empty base and so ".vhd".
TEST(MountInstructions, VHDNameOfTheImage) {
  struct Case {
    const char* image;
    const char* vhd;
  };
  const Case cases[] = {
      {"vol1.img", "--out vol1.vhd --vhd"},
      {"disk", "--out disk.vhd --vhd"},
      {"disk.raw", "--out disk.raw.vhd --vhd"},
      {"a.img.img", "--out a.img.vhd --vhd"},
      {".img", "--out .vhd --vhd"},
  };
  // Only the part of the command with the derived name is searched for, and the image name is
  // printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_NE(MountInstructions(c.image, false).find(c.vhd), std::string::npos) << c.image;
}

// The values sit on the edges of the grouping: 999 and 1000 lie on either side of the first comma,
// and 100000 has six digits, a multiple of three, where a wrong first group would show as a
// leading comma.
TEST(Readme, Commas) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(commas(n), want);
}

// A two-part zip export under the volume-key scheme, with the presentation type left unset. Each
// call returns a fresh manifest, so a test may change its own freely.
Manifest twoZipParts() {
  Manifest m;
  m.vorn_export = 1;
  m.export_id = "0a1b2c3d4e5f6071";
  m.created_at = "2026-03-04T05:06:07Z";
  m.tool = "vorn 1.2.3";
  m.label = "job 1234";
  m.volume.name = "backups";
  // Filled by position, so the order of the fields matters. The numbers agree with each other:
  // 10240 blocks of 1048576 bytes make 10737418240, and the 3 exported ones make 3145728.
  m.blocks = {1048576, 10737418240, 10240, 3, 3145728};
  m.encryption.scheme = "volume-key";
  m.encryption.cipher = "AES-128-CBC";
  m.encryption.key_fingerprint = "1a2b3c4d";
  // The block and byte counts of the two parts add up to the totals above. The second part holds
  // the single block 2748, which is 0xabc and appears in the README as 00000abc.
  m.parts = {{1, "VORN-EXPORT-backups-0a1b2c3d-part01of02", "zip", "VORN-EXPORT-backups-0a1b2c3d-part01of02.zip", 2,
              2097152, 0, 7},
             {2, "VORN-EXPORT-backups-0a1b2c3d-part02of02", "zip", "VORN-EXPORT-backups-0a1b2c3d-part02of02.zip", 1,
              1048576, 2748, 2748}};
  // Picking the second part shows that the title and the block range follow this number rather
  // than the first entry.
  m.part = 2;
  return m;
}

// Holds the complete README, so any change of wording in Readme has to be made here as well. With
// no presentation type set, the "served as" line is absent and step 4 offers extract before the
// raw image. The block size is printed without commas, unlike the volume size, and a count of one
// still reads "1 blocks".
TEST(Readme, ZipVolumeKeyExportInTwoParts) {
  EXPECT_EQ(Readme(twoZipParts()),
            "VORN EXPORT -- volume \"backups\", part 2 of 2\n"
            "export id 0a1b2c3d4e5f6071, written 2026-03-04T05:06:07Z by vorn 1.2.3\n"
            "label: job 1234\n"
            "\n"
            "WHAT THIS IS\n"
            "The blocks of volume \"backups\" exactly as the storage held them, one file per\n"
            "block under blocks/ inside this zip file (stored, not compressed: vorn\n"
            "reads them in place, you need not unpack it), with the metadata the storage\n"
            "kept for each block in index.jsonl and a checksum of every file in SHA256SUMS.\n"
            "The volume is 10,737,418,240 bytes in blocks of 1048576 bytes; 3 blocks are on this export\n"
            "(blocks that were all zero are not stored and read back as zeros).\n"
            "\n"
            "The export is in 2 parts; you need all of them. This part holds blocks\n"
            "00000abc to 00000abc. Parts:\n"
            "   1  VORN-EXPORT-backups-0a1b2c3d-part01of02.zip  (2 blocks, 2,097,152 bytes)\n"
            "   2  VORN-EXPORT-backups-0a1b2c3d-part02of02.zip  (1 blocks, 1,048,576 bytes)\n"
            "\n"
            "HOW IT IS PROTECTED\n"
            "The volume was encrypted on your own computer, by the appliance, with a key\n"
            "only you hold (AES-128-CBC). The blocks here are that ciphertext, untouched: nobody\n"
            "who prepared, carried or stored these files can read them. To open them you\n"
            "need the volume's key file -- the one the appliance was run with, usually\n"
            "~/.vorn/vorn-backups.key on the computer that served the volume.\n"
            "The right key has fingerprint 1a2b3c4d; vorn checks it before reading a block.\n"
            "Without the key the data cannot be read, by anyone, and there is no reset.\n"
            "\n"
            "HOW TO OPEN IT\n"
            "1. Install vorn on Linux, macOS or Windows: https://vornvale.io/cli\n"
            "2. Put every part's zip file in one folder (do not unpack them).\n"
            "3. Check the files:      vorn export verify <folder or zip files>\n"
            "4. Get the files out:    vorn export extract <folder or zip files> --key <key file> --to <destination>\n"
            "   or the raw disk image: vorn export open <folder or zip files> --key <key file> --out backups.img\n"
            "   (an ext4 image: mount it read-only on Linux, or open it with 7-Zip).\n"
            "5. vorn export show <folder or zip files> describes the export without a key.\n"
            "\n"
            "The format is documented at https://vornvale.io/docs/physical-export\n"
            "and in the vorn source; the block format is s3backer's, an open project.\n");
}

// Checks only what differs from the full text above: directory wording, no key or a recipient key,
// a single part, no label, and the iSCSI steps.
TEST(Readme, DirectoryLayoutSchemesAndISCSI) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  Manifest m = twoZipParts();
  // An empty container is what switches Readme from the zip wording to the directory wording.
  for (auto& p : m.parts) p.container.clear(), p.file.clear();
  // With one part left, the list of parts has to disappear, which the check for "The export is in"
  // confirms.
  m.parts.resize(1);
  m.part = 7;  // out of range: titled part 1
  m.label.clear();
  // Resetting the whole struct also drops the cipher and fingerprint set by twoZipParts, so
  // nothing of the volume-key scheme remains.
  m.encryption = {};
  m.encryption.scheme = "none";
  m.volume.name = "vol1";
  m.volume.presentation_type = "iscsi";
  std::string r = Readme(m);
  EXPECT_THAT(r, HasSubstr("VORN PHYSICAL EXPORT -- volume \"vol1\", part 1 of 1\nexport id"));
  EXPECT_THAT(r, Not(HasSubstr("label:")));
  EXPECT_THAT(r, Not(HasSubstr("The export is in")));
  EXPECT_THAT(r, HasSubstr("THIS MEDIA CAN READ IT; keep them accordingly.\n"));
  EXPECT_THAT(r, HasSubstr("The volume was served as iscsi.\n"));
  EXPECT_THAT(r, HasSubstr("   volume (10,737,418,240 bytes), or point vorn at the media directly.\n"));
  // Scheme "none" adds no key argument, so --out follows the folder after a single space.
  EXPECT_THAT(r, HasSubstr("4. Write the disk image: vorn export open <folder> --out vol1.img\n"));
  // The continuation line has twelve spaces: nine from MountInstructions and three from the indent
  // Readme adds.
  EXPECT_THAT(r, HasSubstr("   Windows: vorn export open ... --out vol1.vhd --vhd  (adds a VHD footer), then\n"
                           "            Disk Management"));
  EXPECT_THAT(r, HasSubstr("   Linux:   sudo losetup -rfP --show vol1.img   then"));
  // Only the encryption changes from here on; the manifest is still a single-part iSCSI directory
  // export, rendered a second time.
  m.encryption.scheme = "recipient";
  m.encryption.recipient = "vorn-export-pub-v1.abc";
  r = Readme(m);
  EXPECT_THAT(r, HasSubstr("  vorn-export-pub-v1.abc\nOnly the matching private key"));
  EXPECT_THAT(r, HasSubstr("Whoever prepared or carried this media cannot\nread it.\n"));
  // The same command now carries the key argument, because the scheme is no longer "none".
  EXPECT_THAT(r, HasSubstr("vorn export open <folder> --key <key file> --out vol1.img"));
}

}  // namespace
}  // namespace vorn::exports
