// The bases file records and "bif.dat", checked with the independent Python
// reader (tests/tools/read_bif_dat.py) and zlib's CRC-32 as Python computes it.
#include "bases_file_records.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bases_test_support.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace zemsdk {
namespace {

using bases_test::IdOf;
using bases_test::ReadFile;
using bases_test::WriteFile;

// Runs Python's zlib.crc32 over the file's bytes; the printed decimal ends in a newline, which
// callers either append to their own value or strip.
std::string PythonCrc(const std::string& path) {
  return fakes::RunShell(bases_test::Python() + "-c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\")"
                         ".read()))' " +
                             bases_test::Quote(path),
                         false)
      .output;
}

// Appends v least significant byte first, so 0x11223344 becomes the bytes 44 33 22 11.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Little-endian image of a bif.dat header and records, written by hand.
std::string Image(uint32_t version, uint32_t count, const std::string& records) {
  std::string out;
  auto put32 = [&](uint32_t v) { Put32(out, v); };
  put32(version);
  put32(3);  // architecture
  put32(0x11223344);
  put32(0x55667788);  // date
  put32(count);
  return out + records;
}

// key_length is separate from key so that a record can declare a length that does not match its
// bytes. With key "k" and length 1 the record is 4+1+4+4+4+4+1+1 = 23 bytes, which the loader
// reads back as crc 0xCAFEBABE, tag "t" and installed 1.
std::string RecordBytes(const std::string& key, uint32_t key_length) {
  std::string out;
  auto put32 = [&](uint32_t v) { Put32(out, v); };
  put32(key_length);
  out += key;
  put32(0xCAFEBABE);
  put32(5);
  put32(0);
  put32(1);
  out += "t";
  out.push_back(1);
  return out;
}

class RecordsTest : public ::testing::Test {
 protected:
  // Writes content to name inside the temporary folder and returns the full path.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    WriteFile(path, content);
    return path;
  }

  fakes::TempDir dir_;
};

TEST_F(RecordsTest, KeysAreRelativeToTheFolder) {
  const struct {
    const char* folder;
    const char* path;
    const char* key;
  } cases[] = {
      {"/u", "/u/b/x.dat", "b/x.dat"}, {"/u/", "/u/b/x.dat", "b/x.dat"},
      {"/u", "/ux/y", "/ux/y"},        {"/u", "/u", "/u"},
      {"", "/u/b/x", "/u/b/x"},        {"/u", "name", "name"},
  };
  // A path maps to a key only when it lies below the folder at a component boundary. "/ux/y"
  // shares the prefix "/u" but stays absolute, the folder itself and relative paths come back
  // unchanged, and a trailing slash on the folder makes no difference.
  for (const auto& c : cases) {
    BasesFileRecords records(c.folder);
    EXPECT_EQ(records.KeyOf(c.path), c.key) << c.folder << " " << c.path;
  }
  BasesFileRecords records("/u");
  EXPECT_EQ(records.PathOf("b/x"), "/u/b/x");
  // ".." counts only as a whole path component, so "..x" is an ordinary name and is joined.
  EXPECT_EQ(records.PathOf("b/..x"), "/u/b/..x");
  // A key that could name something outside the folder is never joined.
  for (const char* key : {"/elsewhere/x", "..", "../b/x", "b/../../x", "b/..", ""}) {
    EXPECT_EQ(records.PathOf(key), "") << key;
  }
}

// A "bif.dat" written elsewhere may hold any key: only the ones below the
// folder are taken, and nothing outside it can be recorded.
TEST_F(RecordsTest, KeysOutsideTheFolderAreRefused) {
  // "/etc/b/x" is absolute, and "../b/y", "b/../../z" and "d/.." contain ".." components, so of
  // the five keys only "b/ok" survives loading.
  WriteFile(dir_ / "bif.dat",
            Image(2, 5,
                  RecordBytes("/etc/b/x", 8) + RecordBytes("../b/y", 6) + RecordBytes("b/ok", 4) +
                      RecordBytes("b/../../z", 9) + RecordBytes("d/..", 4)));
  BasesFileRecords records;
  // Load takes the folder from its first argument; the empty list adds no extra records.
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  ASSERT_EQ(records.records().size(), 1u);
  EXPECT_EQ(records.records().begin()->first, "b/ok");

  WriteFile(dir_ / "inside", "in");
  EXPECT_EQ(records.RecordFileWithCrc(dir_ / "inside", ""), 0);
  EXPECT_EQ(records.RecordFile("/etc/passwd", 1, ""), EINVAL);
  // A path whose text climbs out with ".." is refused with EINVAL, like an absolute path outside
  // the folder.
  EXPECT_EQ(records.RecordFile(dir_ / "../x", 1, ""), EINVAL);
  EXPECT_EQ(records.records().size(), 2u);
}

TEST_F(RecordsTest, WrittenFileReadsBackAndMatchesThePythonReader) {
  WriteFile(dir_ / "z.dat", "zzz");
  ASSERT_EQ(mkdir((dir_ / "b").c_str(), 0700), 0);
  WriteFile(dir_ / "b/a.mox", std::string(40000, 'm'));
  WriteFile(dir_ / "b/ix", "index content");
  // This file is never recorded, so the written bif.dat must not list it.
  WriteFile(dir_ / "outside", "out");

  BasesFileRecords records;
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  EXPECT_FALSE(records.changed());
  // Each call only changes the records in memory; Save writes them, after which changed() is false
  // again.
  ASSERT_EQ(records.RecordFileWithCrc(dir_ / "z.dat", ""), 0);
  ASSERT_EQ(records.RecordFileWithCrc(dir_ / "b/a.mox", "upd"), 0);
  ASSERT_EQ(records.RecordFileWithCrc(dir_ / "b/ix", "index"), 0);
  // RecordFile takes the CRC from the caller and needs no file on disk; the missing file is stored
  // with crc 77 and size 0.
  ASSERT_EQ(records.RecordFile(dir_ / "b/missing", 77, ""), 0);
  records.SetArchitecture(3);
  // A negative date must survive the write, the Python reader and a reload.
  records.SetPrimaryIndexDate(-5);
  ASSERT_EQ(records.Save(), 0);
  EXPECT_FALSE(records.changed());

  uint32_t crc = 0;
  ASSERT_TRUE(records.LookupCrc(dir_ / "b/a.mox", &crc));
  // The stored CRC must equal zlib's CRC-32 of the 40000 bytes, printed in decimal with Python's
  // trailing newline.
  EXPECT_EQ(std::to_string(crc) + "\n", PythonCrc(dir_ / "b/a.mox"));

  const fakes::CommandResult r = fakes::RunShell(
      bases_test::Python() + bases_test::Quote(std::string(BASES_TOOLS_DIR) + "/read_bif_dat.py") + " " +
      bases_test::Quote(dir_ / "bif.dat"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string z_crc = PythonCrc(dir_ / "z.dat");
  z_crc.pop_back();  // the newline
  // The reader lists the records in key order with installed 0 for files recorded this way; b/ix
  // shows crc 0 under its "index" tag though its size of 13 is kept, and "outside" is absent.
  const std::string expected =
      "{\"architecture\": 3, \"date\": -5, \"records\": ["
      "{\"crc\": " + std::to_string(crc) + ", \"installed\": 0, \"key\": \"b/a.mox\", "
      "\"size\": 40000, \"tag\": \"upd\"}, "
      "{\"crc\": 0, \"installed\": 0, \"key\": \"b/ix\", \"size\": 13, \"tag\": \"index\"}, "
      "{\"crc\": 77, \"installed\": 0, \"key\": \"b/missing\", \"size\": 0, \"tag\": \"\"}, "
      "{\"crc\": " + z_crc +
      ", \"installed\": 0, \"key\": \"z.dat\", \"size\": 3, \"tag\": \"\"}], \"version\": 2}\n";
  EXPECT_EQ(r.output, expected);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "bif.dat").c_str(), &st), 0);
  // The written file is readable and writable by its owner only, and no temporary file is left
  // after Save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(bases_test::PathExists(dir_ / "bif.dat.tmp"));

  BasesFileRecords again;
  ASSERT_EQ(again.Load(dir_.path(), {}), 0);
  // Reading back reproduces each record as well as the header's architecture and date.
  EXPECT_EQ(again.records(), records.records());
  EXPECT_EQ(again.architecture(), 3);
  EXPECT_EQ(again.primary_index_date(), -5);
}

TEST_F(RecordsTest, TemporaryFileIsReadWhenTheMainFileIsMissingOrEmpty) {
  const std::string image = Image(2, 1, RecordBytes("k", 1));
  // Load falls back to bif.dat.tmp both when bif.dat is absent and when it exists with zero
  // length.
  for (bool empty_main : {false, true}) {
    fakes::TempDir dir;
    WriteFile(dir / "bif.dat.tmp", image);
    if (empty_main) WriteFile(dir / "bif.dat", "");
    BasesFileRecords records;
    EXPECT_EQ(records.Load(dir.path(), {}), 0);
    ASSERT_EQ(records.records().size(), 1u);
    EXPECT_EQ(records.records().at("k").crc, 0xCAFEBABEu);
    EXPECT_EQ(records.records().at("k").tag, "t");
    EXPECT_EQ(records.records().at("k").installed, 1);
    EXPECT_EQ(records.architecture(), 3);
  }
}

TEST_F(RecordsTest, LeftoverTemporaryFileOrLinkIsReplacedNotFollowed) {
  const std::string victim = File("victim", "keep");
  // A symlink left at the temporary name must be replaced, not written through, so the file it
  // points to keeps "keep".
  ASSERT_EQ(symlink(victim.c_str(), (dir_ / "bif.dat.tmp").c_str()), 0);
  BasesFileRecords records(dir_.path());
  ASSERT_EQ(records.RecordFileWithCrc(victim, ""), 0);
  ASSERT_EQ(records.Save(), 0);
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(bases_test::PathExists(dir_ / "bif.dat.tmp"));
  // Status 0 shows that the saved bif.dat passed bases_test::CheckBifDat.
  EXPECT_EQ(bases_test::CheckBifDat(dir_.path()).status, 0);
}

TEST_F(RecordsTest, ForeignOrDamagedFilesGiveNoRecords) {
  const struct {
    const char* name;
    std::string image;
    int error;
  } cases[] = {
      {"version 1", Image(1, 1, RecordBytes("k", 1)), EPROTO},
      {"count beyond the records", Image(2, 2, RecordBytes("k", 1)), EIO},
      {"key length above the limit", Image(2, 1, RecordBytes("k", 0x100000)), EIO},
      {"truncated record", Image(2, 1, RecordBytes("key", 3).substr(0, 9)), EIO},
      {"header only", Image(2, 0, "").substr(0, 10), EIO},
  };
  // Version 1 is refused with EPROTO. The rest fail with EIO: a count of 2 with one record, a key
  // length of 0x100000 against a one-byte key, a record cut after 9 bytes (4 of length, 3 of key,
  // 2 of the next word), and a header cut at 10 of its 20 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fmemopen serves the image from memory, so ReadBasesFileRecords is checked without a file;
    // the buffer is opened for reading only.
    FILE* in = fmemopen(const_cast<char*>(c.image.data()), c.image.size(), "rb");
    ASSERT_NE(in, nullptr);
    BasesFileRecordsImage image;
    EXPECT_EQ(ReadBasesFileRecords(in, image), c.error);
    fclose(in);

    fakes::TempDir dir;
    WriteFile(dir / "bif.dat", c.image);
    // The same image on disk makes Load succeed with no records, so in each of these cases no
    // partial records are kept.
    BasesFileRecords records;
    EXPECT_EQ(records.Load(dir.path(), {}), 0);  // a failed read is not reported
    EXPECT_TRUE(records.records().empty());
  }
}

TEST_F(RecordsTest, SaveWritesOnlyWhatChanged) {
  const std::string path = File("a.dat", "content");
  BasesFileRecords records;
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  ASSERT_EQ(records.RecordFileWithCrc(path, "t1"), 0);
  ASSERT_EQ(records.Save(), 0);
  // IdOf identifies the file on disk, so an unchanged id shows Save left bif.dat untouched.
  const bases_test::FileId first = IdOf(dir_ / "bif.dat");
  ASSERT_EQ(records.RecordFileWithCrc(path, ""), 0);  // same content, empty tag keeps "t1"
  EXPECT_FALSE(records.changed());
  ASSERT_EQ(records.Save(), 0);
  EXPECT_EQ(IdOf(dir_ / "bif.dat"), first);
  EXPECT_EQ(records.records().at("a.dat").tag, "t1");

  // A new non-empty tag replaces the old one and marks the records changed.
  ASSERT_EQ(records.RecordFileWithCrc(path, "t2"), 0);
  EXPECT_TRUE(records.changed());
  EXPECT_EQ(records.records().at("a.dat").tag, "t2");
  records.SetArchitecture(records.architecture());
  ASSERT_EQ(records.Save(), 0);
  // The changed tag makes Save put a new file in place, so its identity differs from the first
  // save's.
  EXPECT_NE(IdOf(dir_ / "bif.dat"), first);
}

TEST_F(RecordsTest, ExtraFilesAreRecordedAsInstalledAndWrittenAtOnce) {
  const std::string path = File("smm.dat", "smm");
  BasesFileRecords records;
  // Extra files come as path or key with a CRC. They are recorded as installed with the size found
  // on disk: 3 bytes for smm.dat, and 0 for Description.xml, which does not exist. Load writes
  // bif.dat immediately.
  ASSERT_EQ(records.Load(dir_.path(), {{path, 0x1234}, {"Description.xml", 9}}), 0);
  ASSERT_TRUE(bases_test::PathExists(dir_ / "bif.dat"));
  EXPECT_EQ(records.records().at("smm.dat"), (BasesFileRecord{0x1234, 3, "", 1}));
  EXPECT_EQ(records.records().at("Description.xml"), (BasesFileRecord{9, 0, "", 1}));
  // A key already recorded is left alone.
  ASSERT_EQ(records.Load(dir_.path(), {{path, 0x9999}}), 0);
  EXPECT_EQ(records.records().at("smm.dat").crc, 0x1234u);
}

TEST_F(RecordsTest, DamagedFilesAreFoundByCrc) {
  ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0700), 0);
  const std::string wyt = File("base.wyt", "wyt");
  const std::string intact = File("intact.dat", "intact");
  const std::string changed = File("changed.dat", "before");
  const std::string index = File("ix.mox", "index");
  const std::string config = File("d/customization_config.xml", "<c/>");
  const std::string signature = File("d/customization_config_signature", "sig");
  BasesFileRecords records;
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  // All of these are recorded with their current CRC; ix.mox is tagged "index", and gone.dat is
  // recorded with an arbitrary CRC though it does not exist.
  for (const std::string& p : {wyt, intact, changed, config, signature}) {
    ASSERT_EQ(records.RecordFileWithCrc(p, ""), 0);
  }
  ASSERT_EQ(records.RecordFileWithCrc(index, "index"), 0);
  ASSERT_EQ(records.RecordFile(dir_ / "gone.dat", 1, ""), 0);
  // The rewrites of base.wyt, changed.dat and the config keep each file's length, so only the CRC
  // can reveal the damage.
  WriteFile(wyt, "WYT");
  WriteFile(changed, "after!");
  WriteFile(index, "other index");
  WriteFile(config, "<C/>");

  std::vector<std::string> damaged;
  // Without full checking, changed.dat and the config differ by CRC, the signature is listed
  // though its bytes are unchanged, and gone.dat is missing. The "index" file and the ".wyt" file
  // are passed over. Results come in key order and replace the vector's earlier contents.
  ASSERT_EQ(records.CollectDamagedFiles(damaged, false), 0);
  EXPECT_EQ(damaged, (std::vector<std::string>{changed, config, signature, dir_ / "gone.dat"}));
  // Full checking also compares the ".wyt" file's CRC, so base.wyt joins the list at its key
  // position.
  ASSERT_EQ(records.CollectDamagedFiles(damaged, true), 0);
  EXPECT_EQ(damaged,
            (std::vector<std::string>{wyt, changed, config, signature, dir_ / "gone.dat"}));
  // Without full checking a ".wyt" file only has to exist.
  ASSERT_EQ(unlink(wyt.c_str()), 0);
  ASSERT_EQ(records.CollectDamagedFiles(damaged, false), 0);
  EXPECT_EQ(damaged.front(), wyt);
}

TEST_F(RecordsTest, FailedRegistrationLeavesTheRecordsAsTheyWere) {
  const std::string a = File("a.dat", "a");
  const std::string b = File("b.dat", "b");
  BasesFileRecords records;
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  // Registration saves at once, so bif.dat read below is the file as it stood after this call.
  ASSERT_EQ(records.RegisterFiles({a}, "old").code, 0);
  const auto before = records.records();
  const std::string bif = ReadFile(dir_ / "bif.dat");
  WriteFile(a, "a changed");

  // a.dat comes first and has changed, yet the missing file makes the whole call fail with code 6
  // and strerror(ENOENT) text. The records, the changed flag and bif.dat are left exactly as
  // before.
  const BasesArchiveResult r = records.RegisterFiles({a, dir_ / "missing.dat", b}, "new");
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.message, std::string(strerror(ENOENT)));
  EXPECT_EQ(records.records(), before);
  EXPECT_FALSE(records.changed());
  EXPECT_EQ(ReadFile(dir_ / "bif.dat"), bif);

  // With every file present, both files are registered under "new" and saved, as a fresh Load
  // confirms.
  ASSERT_EQ(records.RegisterFiles({a, b}, "new").code, 0);
  BasesFileRecords reread;
  ASSERT_EQ(reread.Load(dir_.path(), {}), 0);
  EXPECT_EQ(reread.records(), records.records());
  EXPECT_EQ(reread.records().at("b.dat").tag, "new");
}

TEST_F(RecordsTest, RemoveFileReportsWhatItCouldNotDo) {
  const std::string a = File("a.dat", "a");
  BasesFileRecords records;
  ASSERT_EQ(records.Load(dir_.path(), {}), 0);
  ASSERT_EQ(records.RecordFileWithCrc(a, ""), 0);
  // With true, RemoveFile deletes the file on disk as well as its record.
  EXPECT_EQ(records.RemoveFile(a, true).code, 0);
  EXPECT_FALSE(bases_test::PathExists(a));
  EXPECT_TRUE(records.records().empty());
  EXPECT_EQ(records.RemoveFile(a, true).code, 0);  // already gone

  const std::string folder = dir_ / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A folder cannot be removed: the result is code 7 with "RMFLD", the path and EISDIR's number.
  const BasesArchiveResult r = records.RemoveFile(folder, true);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.message, "RMFLD " + folder + " " + std::to_string(EISDIR));
}

// The archive interface over the process-wide records.
TEST_F(RecordsTest, ArchiveOperationsWorkOnTheSharedRecords) {
  const std::string a = File("a.dat", "a");
  const std::string b = File("b.dat", "b");
  // CreateBasesArchive calls share one set of records, so the date set below is seen through a
  // second archive.
  auto archive = CreateBasesArchive();
  // RegisterFilesInFolder sets the root, which is reported with a trailing slash; the bases and
  // data folders are "b" and "d" below it.
  ASSERT_EQ(archive->RegisterFilesInFolder({a}, dir_.path()).code, 0);
  EXPECT_EQ(archive->GetRootFolder(), dir_.path() + "/");
  EXPECT_EQ(archive->GetBasesFolder(), dir_ / "b");
  EXPECT_EQ(archive->GetDataFolder(), dir_ / "d");
  ASSERT_EQ(archive->RegisterFiles({b}, "upd").code, 0);
  archive->SetPrimaryIndexDate(1700000000);
  EXPECT_EQ(CreateBasesArchive()->GetPrimaryIndexDate(), 1700000000);
  ASSERT_EQ(archive->RegisterFiles({}, "").code, 0);  // saves the date

  std::vector<BasesTargetFolder> folders;
  archive->GetTargetFolders(folders);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[2].type, 2);
  EXPECT_EQ(folders[2].name, "l");

  // RemoveFilesByTag deletes only files recorded with that tag, so b.dat goes and a.dat stays.
  ASSERT_EQ(archive->RemoveFilesByTag("upd").code, 0);
  EXPECT_FALSE(bases_test::PathExists(b));
  EXPECT_TRUE(bases_test::PathExists(a));
  // The empty registration writes bif.dat again; the check then finds the date and no b.dat
  // record.
  ASSERT_EQ(archive->RegisterFiles({}, "").code, 0);
  const fakes::CommandResult check = bases_test::CheckBifDat(dir_.path());
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("\"date\": 1700000000"), std::string::npos);
  EXPECT_EQ(check.output.find("b.dat"), std::string::npos);
}

}  // namespace
}  // namespace zemsdk
