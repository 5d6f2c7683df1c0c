/*
 * Runs the scanner against a loaded test engine and checks what each file goes through. It
 * verifies the exact event sequence per file and which files are deleted or stay byte for byte. It
 * also checks how detections, link targets, error codes and deletion tokens travel on events.
 * Tests act on the file system from Recorder::hook, which the scanning thread calls before the
 * event is recorded, so renames, unlinks and reloads land at a known point of a file's scan.
 * Snapshot compares trees before and after a run. The last tests drive ScannerImpl settings,
 * ConsumerImpl answers and CSorvIO reads directly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "scan_test_support.h"
#include "scanner/exclusion_pattern.h"
#include "scanner_impl.h"

namespace {

using scantest::LoadedBases;
using scantest::Recorder;
using Lines = std::vector<std::string>;

// The test bases detect this string, and files holding it are detected and, in these runs,
// deleted.
const std::string kEicar = fixtures::EicarTestString();

void Put(const std::string& path, const std::string& data) {
  fixtures::WriteFile(path, data, 0600);
}

// Path -> contents of every regular file below `root` (the size and
// modification time only for the sparse giants).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file follows a link, so the second check is what keeps links to regular files
    // out. Only the files themselves are compared.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    struct stat st;
    if (stat(e.path().c_str(), &st) != 0) continue;
    // Files above 64 MiB (64 << 20 bytes) are the sparse ones made with truncate. They are
    // compared by size and modification time instead of reading gigabytes of zeros.
    out[e.path()] = st.st_size > (64 << 20)
                        ? std::to_string(st.st_size) + "@" + std::to_string(st.st_mtime)
                        : fixtures::ReadFileBytes(e.path());
  }
  return out;
}

// Uses lstat, not stat, so a link counts as present even when it dangles or its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The rfind at position 0 is a prefix test. Only names starting with "tmpIO." are kept, which are
// the files the spill test counts.
std::vector<std::string> TmpIoFiles(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("tmpIO.", 0) == 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// The context is released straight away, because a context held open keeps its engine, and with it
// its temp folder, alive across a reload.
std::string TempFolderOf(bases_storage::IBasesReader* reader) {
  bases_storage::IAvBasesContext* c = reader->AcquireContext();
  const std::string folder = c->GetEngineContext()->GetTempFolder();
  reader->ReleaseContext(c);
  return folder;
}

TEST(ScanEvents, PerFileSequencesAndOnlyDetectedFilesGo) {
  LoadedBases bases;
  fakes::TempDir dir;
  const std::string root = dir.path() + "/r";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  const std::string clean = root + "/clean.txt", eicar = root + "/eicar.com",
                    nested = root + "/nested.bin", vanishing = root + "/vanishing",
                    large = root + "/large", almost = root + "/almost";
  Put(clean, "nothing to see");
  Put(eicar, kEicar);
  Put(nested, fixtures::NestedObject({{"a.txt", "clean"}, {"e.com", kEicar}, {"b.txt", "clean"}}));
  Put(vanishing, "x");
  Put(large, "");
  Put(almost, "");
  // truncate makes sparse files: large is 0x100000000 bytes (2^32) and almost is 0xFFFFFFFF (2^32
  // − 1). The first gets no ObjectBegin and ends with result 4, while the second is scanned like a
  // clean file, so the size cut lies exactly at 2^32.
  ASSERT_EQ(truncate(large.c_str(), 0x100000000ll), 0);
  ASSERT_EQ(truncate(almost.c_str(), 0xFFFFFFFFll), 0);
  const auto before = Snapshot(root);

  Recorder recorder;
  // Deleting the file as its scan begins makes the open fail. Its ObjectBegin then carries no
  // name, and the object and the file end with result 8.
  recorder.hook = [&](const scanner::ScanEvent& e) {
    if (e.kind == scanner::FileBegin && e.filePath == vanishing) unlink(vanishing.c_str());
  };
  scantest::Scan(bases.reader.get(), {root}, recorder);

  EXPECT_EQ(recorder.Of(clean), (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + clean,
                                       "ObjectDone 0 0 " + clean, "FileDone 0 0"}));
  // For a detection, the deletion event comes first, then ObjectDone with result 1, then Detected,
  // all before FileDone.
  EXPECT_EQ(recorder.Of(eicar),
            (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + eicar, "ObjectDeleted 0 0 " + eicar,
                   "ObjectDone 1 0 " + eicar, "Detected 1 0 " + eicar, "FileDone 0 0"}));
  // Members are reported at depth 1 inside the container's depth-0 object. The file-level Detected
  // names the detected member, e.com, and the whole container is deleted.
  EXPECT_EQ(recorder.Of(nested),
            (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + nested, "ObjectBegin 0 1 a.txt",
                   "ObjectDone 0 1 a.txt", "ObjectBegin 0 1 e.com", "ObjectDeleted 0 1 e.com",
                   "ObjectDone 1 1 e.com", "ObjectBegin 0 1 b.txt", "ObjectDone 0 1 b.txt",
                   "ObjectDone 0 0 " + nested, "Detected 1 0 e.com", "FileDone 0 0"}));
  EXPECT_EQ(recorder.Of(vanishing),
            (Lines{"FileBegin 0 0", "ObjectBegin 0 0", "ObjectDone 8 0", "FileDone 8 0"}));
  EXPECT_EQ(recorder.Of(large),
            (Lines{"FileBegin 0 0", "ObjectDone 4 0 " + large, "FileDone 4 0"}));
  EXPECT_EQ(recorder.Of(almost), (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + almost,
                                        "ObjectDone 0 0 " + almost, "FileDone 0 0"}));
  EXPECT_EQ(recorder.Completed(), 1);

  // A detection travels only on Detected and ObjectDeleted events. Every other event must carry an
  // empty one, so detection state does not leak between events or files.
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::Detected || e.kind == scanner::ObjectDeleted) {
      EXPECT_EQ(e.detect.virusName, scantest::kEicarThreat);
      EXPECT_EQ(e.detect.recordId, 1);
    } else {
      // No detection carried over from an earlier event or file.
      EXPECT_TRUE(e.detect.virusName.empty() && e.detect.recordId == 0)
          << scanner::ScanEventKindName(e.kind) << " " << e.filePath;
    }
    if (e.kind == scanner::ObjectBegin && e.filePath == eicar) {
      EXPECT_EQ(e.size, kEicar.size());
    }
  }
  // Only the detected files and the one that vanished may be missing. Every other file, the sparse
  // ones included, must be unchanged.
  auto after = Snapshot(root);
  auto expected = before;
  expected.erase(eicar);
  expected.erase(nested);
  expected.erase(vanishing);
  EXPECT_EQ(after.size(), expected.size());
  for (const auto& f : expected)
    EXPECT_TRUE(after.count(f.first) && after[f.first] == f.second) << f.first;
}

TEST(ScanEvents, ElfModeScansOnlyElfFiles) {
  LoadedBases bases;
  fakes::TempDir dir;
  const std::string elf = dir.path() + "/elf", plain = dir.path() + "/plain",
                    tiny = dir.path() + "/tiny";
  // The literal is split after "\x7F" because a hex escape takes every following hex digit, so
  // "\x7FELF" would read "\x7FE" as one escape.
  Put(elf,
      "\x7F"
      "ELF" +
          kEicar);
  Put(plain, kEicar);
  Put(tiny,
      "\x7F"
      "EL");
  Recorder recorder;
  // Two consumers scan in ELF-only mode. The ELF file is detected and deleted with the six events
  // of a detected file. The plain EICAR file, and tiny with three of the four magic bytes, get
  // only FileBegin and FileDone.
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder, 2, scanner::kScanElfOnly);
  EXPECT_FALSE(Exists(elf));
  EXPECT_TRUE(Exists(plain));
  EXPECT_EQ(recorder.Of(plain), (Lines{"FileBegin 0 0", "FileDone 0 0"}));
  EXPECT_EQ(recorder.Of(tiny), (Lines{"FileBegin 0 0", "FileDone 0 0"}));
  EXPECT_EQ(recorder.Of(elf).size(), 6u);
}

TEST(ScanEvents, DeepNestingSpillsToTmpIoFilesThatGoOnClose) {
  LoadedBases bases;
  fakes::TempDir dir;
  // The big member lies at depth 3 (file, l1, l2, big), where the consumer keeps at most 512000
  // bytes of a stream in memory. Its 600000 bytes plus the string must therefore spill into tmpIO
  // files in the engine's temp folder.
  const std::string big(600000, 'z');
  const std::string file = dir.path() + "/deep";
  Put(file, fixtures::NestedObject(
                {{"l1", fixtures::NestedObject(
                            {{"l2", fixtures::NestedObject({{"big", big + kEicar}})}})}}));
  const std::string temp = TempFolderOf(bases.reader.get());
  size_t seenDuringScan = 0;
  bool sawBig = false;
  Recorder recorder;
  // The tmpIO files are counted while the big member is being scanned. After the run, every one of
  // them must be gone.
  recorder.hook = [&](const scanner::ScanEvent& e) {
    if (e.kind == scanner::ObjectBegin && e.objectName == "big") {
      sawBig = true;
      seenDuringScan = TmpIoFiles(temp).size();
    }
  };
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder);
  EXPECT_TRUE(sawBig);
  EXPECT_GE(seenDuringScan, 1u) << "a stream at depth 3 keeps only 512000 bytes in memory";
  EXPECT_TRUE(TmpIoFiles(temp).empty());
  EXPECT_FALSE(Exists(file));
  const Lines events = recorder.Of(file);
  ASSERT_FALSE(events.empty());
  // The second to last event, just before FileDone, is the file-level detection, and it names the
  // innermost member.
  EXPECT_EQ(events[events.size() - 2], "Detected 1 0 big");
}

// A tree of `count` files in 20 folders; every 50th holds the EICAR string.
std::set<std::string> MakeTree(const std::string& root, int count, int eicars) {
  std::set<std::string> infected;
  for (int i = 0; i < count; ++i) {
    // Files spread over d0..d19, each with s0..s2.
    const std::string folder = root + "/d" + std::to_string(i % 20) + "/s" + std::to_string(i % 3);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/f" + std::to_string(i);
    // A file is infected when i % (count / eicars) == 7, capped at eicars. For 1000 and 20 the
    // step is 50, giving i = 7, 57, …, 957. For 400 and 20 the step is 20, giving i = 7, 27, …,
    // 387.
    if (i % (count / eicars) == 7 && static_cast<int>(infected.size()) < eicars) {
      Put(path, "head " + kEicar + " tail");
      infected.insert(path);
    } else {
      Put(path, "file " + std::to_string(i));
    }
  }
  return infected;
}

TEST(ScanRun, EightConsumersReportEveryFileOnceAndDeleteExactlyTheInfected) {
  LoadedBases bases;
  fakes::TempDir dir;
  const std::set<std::string> infected = MakeTree(dir.path(), 1000, 20);
  ASSERT_EQ(infected.size(), 20u);
  const auto before = Snapshot(dir.path());
  Recorder recorder;
  // Eight consumers share one walk, and every file must reach FileDone exactly once, whichever
  // thread takes it.
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder, 8);
  std::map<std::string, int> fileDone;
  std::set<std::string> detected, deleted;
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::FileDone) ++fileDone[e.filePath];
    if (e.kind == scanner::Detected) detected.insert(e.filePath);
    // Result 0 on ObjectDeleted is kDeleteSucceeded, as the sequences in the deletion test show,
    // so only successful deletions count here.
    if (e.kind == scanner::ObjectDeleted && e.result == 0) deleted.insert(e.filePath);
  }
  EXPECT_EQ(fileDone.size(), before.size());
  for (const auto& f : fileDone) EXPECT_EQ(f.second, 1) << f.first;
  EXPECT_EQ(detected, infected);
  EXPECT_EQ(deleted, infected);
  const auto after = Snapshot(dir.path());
  EXPECT_EQ(after.size(), before.size() - infected.size());
  // before.at throws if a file appeared that was not there at the start.
  for (const auto& f : after) EXPECT_EQ(f.second, before.at(f.first)) << f.first;
  EXPECT_EQ(recorder.Completed(), 1);
  // EventsAtCompletion is taken inside OnScanCompleted. Equal sizes mean no consumer reported an
  // event after the completion.
  EXPECT_EQ(recorder.EventsAtCompletion(), recorder.Events().size()) << "no event after completion";
}

TEST(ScanRun, AStoppedRunStillCompletesOnce) {
  LoadedBases bases;
  fakes::TempDir dir;
  MakeTree(dir.path(), 400, 20);
  auto factory = scanner::CreateFactory([&] { return bases.reader.get(); });
  auto scan = factory->CreateScanner(4);
  scan->GetSettings()->AddPath(dir.path());
  Recorder recorder;
  std::once_flag once;
  // The hook runs on several consumer threads, so call_once makes exactly one of them call Stop,
  // from the first event it sees.
  recorder.hook = [&](const scanner::ScanEvent&) { std::call_once(once, [&] { scan->Stop(); }); };
  scan->Start(scanner::kScanEveryFile, &recorder);
  ASSERT_TRUE(recorder.WaitCompleted());
  // The run is over once completed: the same scanner starts again.
  Recorder second;
  // The same scanner object starts a fresh run once the stopped one has completed, and each run
  // completes exactly once.
  scan->StartAndWait(scanner::kScanEveryFile, &second);
  EXPECT_EQ(recorder.Completed(), 1);
  EXPECT_EQ(second.Completed(), 1);
  std::map<std::string, int> done;
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::FileDone) ++done[e.filePath];
  }
  for (const auto& f : done) EXPECT_EQ(f.second, 1) << f.first;
}

TEST(ScanRun, ReloadDuringAScanKeepsTheOldEngineUntilItsLastRelease) {
  LoadedBases bases;
  fakes::TempDir dir;
  const std::set<std::string> infected = MakeTree(dir.path(), 400, 20);
  const std::string oldTemp = TempFolderOf(bases.reader.get());
  std::once_flag once;
  bool oldKeptWhileInUse = false;
  int reloadResult = -1;
  Recorder recorder;
  recorder.hook = [&](const scanner::ScanEvent& e) {
    if (e.kind != scanner::ObjectBegin) return;
    // The first ObjectBegin on any thread reloads the bases while that thread still holds the old
    // context for the file it is scanning. The old temp folder must still exist at that moment.
    std::call_once(once, [&] {
      // This thread holds the old bases for its file.
      reloadResult = bases.reader->Reload(bases.folder, bases.temp);
      oldKeptWhileInUse = Exists(oldTemp);
    });
  };
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder, 8);
  EXPECT_EQ(reloadResult, 0);
  EXPECT_TRUE(oldKeptWhileInUse);
  const std::string newTemp = TempFolderOf(bases.reader.get());
  EXPECT_NE(newTemp, oldTemp);
  // Once the last holder releases the old context, the old engine and its temp folder are gone
  // while the new one stays. Detections across the switch still cover every infected file.
  EXPECT_FALSE(Exists(oldTemp)) << "the old engine goes with its last release";
  EXPECT_TRUE(Exists(newTemp));
  std::set<std::string> detected;
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::Detected) detected.insert(e.filePath);
  }
  EXPECT_EQ(detected, infected);
}

TEST(ScanRun, AFolderSwappedForALinkBeforeTheDeletionLeadsNowhereOutside) {
  LoadedBases bases;
  fakes::TempDir dir, outside;
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  Put(sub + "/victim", kEicar);
  Put(outside.path() + "/victim", kEicar);
  Recorder recorder;
  recorder.hook = [&](const scanner::ScanEvent& e) {
    // The only depth-0 object is sub/victim. As its scan begins, sub is moved away and a link to
    // outside takes its name, so a deletion by path would reach outside/victim. The outside copy
    // must survive, and a failed deletion must carry a nonzero errorCode.
    if (e.kind == scanner::ObjectBegin && e.depth == 0) {
      // An ASSERT inside the hook returns only from the lambda, so the scan goes on.
      ASSERT_EQ(rename(sub.c_str(), (sub + ".moved").c_str()), 0);
      ASSERT_EQ(symlink(outside.path().c_str(), sub.c_str()), 0);
    }
  };
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder);
  EXPECT_TRUE(Exists(outside.path() + "/victim"));
  bool reported = false;
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::ObjectDeleted) {
      reported = true;
      if (e.result == scanner::kDeleteFailed) {
        EXPECT_NE(e.errorCode, 0);
      }
    }
  }
  EXPECT_TRUE(reported);
}

// A symbolic link is scanned through its target, and a detection deletes the
// link only: never the target, wherever it lies. A link to no regular file is
// a type the scan does not treat: only its file events, clean.
TEST(ScanRun, LinksAreScannedThroughTheirTargetAndOnlyTheLinkGoes) {
  LoadedBases bases;
  fakes::TempDir dir, outside;
  const std::string root = dir.path() + "/r";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  const std::string infected = outside.path() + "/infected", clean = outside.path() + "/clean";
  Put(infected, kEicar);
  Put(clean, "nothing to see");
  ASSERT_EQ(mkfifo((outside.path() + "/fifo").c_str(), 0600), 0);
  const std::string toInfected = root + "/to-infected", toClean = root + "/to-clean",
                    toFolder = root + "/to-folder", dangling = root + "/dangling",
                    toFifo = root + "/to-fifo", rootLink = dir.path() + "/root-link";
  ASSERT_EQ(symlink(infected.c_str(), toInfected.c_str()), 0);
  ASSERT_EQ(symlink(clean.c_str(), toClean.c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), toFolder.c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/none").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/fifo").c_str(), toFifo.c_str()), 0);
  // A root given as a link.
  ASSERT_EQ(symlink(infected.c_str(), rootLink.c_str()), 0);

  Recorder recorder;
  scantest::Scan(bases.reader.get(), {root, rootLink}, recorder);

  // The removal tells the link apart from a deleted file, naming the kept target.
  char* real = realpath(infected.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string kept = real;
  free(real);
  // Both the link inside the root and the root given as a link report result 1 on ObjectDeleted
  // and are removed. Their target is left untouched.
  for (const std::string& link : {toInfected, rootLink}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(recorder.Of(link),
              (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + link, "ObjectDeleted 1 0 " + link,
                     "ObjectDone 1 0 " + link, "Detected 1 0 " + link, "FileDone 0 0"}));
    EXPECT_FALSE(Exists(link));
  }
  for (const scanner::ScanEvent& e : recorder.Events()) {
    if (e.kind == scanner::ObjectDeleted) {
      EXPECT_EQ(e.result, scanner::kLinkRemoved) << e.filePath;
      EXPECT_EQ(e.linkTarget, kept) << e.filePath;
    } else if (e.kind == scanner::Detected) {
      // The detection after the link went names the file that stays too.
      EXPECT_EQ(e.linkTarget, kept) << e.filePath;
    } else {
      // Only the link's deletion and its detection name the target; every other event leaves
      // linkTarget empty.
      EXPECT_EQ(e.linkTarget, "") << e.filePath;
    }
  }
  EXPECT_EQ(fixtures::ReadFileBytes(infected), kEicar);
  EXPECT_EQ(recorder.Of(toClean), (Lines{"FileBegin 0 0", "ObjectBegin 0 0 " + toClean,
                                         "ObjectDone 0 0 " + toClean, "FileDone 0 0"}));
  // Links to a folder, to nothing and to a FIFO get only file events and stay in place.
  for (const std::string& link : {toFolder, dangling, toFifo}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(recorder.Of(link), (Lines{"FileBegin 0 0", "FileDone 0 0"}));
    EXPECT_TRUE(Exists(link));
  }
  EXPECT_TRUE(Exists(clean));
  EXPECT_EQ(recorder.Completed(), 1);
}

TEST(ScanRun, AFileReplacedAfterItsScanIsReportedNotDeleted) {
  LoadedBases bases;
  fakes::TempDir dir;
  const std::string file = dir.path() + "/file", other = dir.path() + "/other";
  Put(file, kEicar);
  Put(other, "someone else's");
  Recorder recorder;
  recorder.hook = [&](const scanner::ScanEvent& e) {
    if (e.kind == scanner::ObjectBegin && e.filePath == file) {
      // Another file is renamed over the path while it is scanned, so the deletion finds a
      // different file. It reports result 3 with ESTALE and leaves the new content in place.
      ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
    }
  };
  scantest::Scan(bases.reader.get(), {file}, recorder);
  EXPECT_EQ(fixtures::ReadFileBytes(file), "someone else's");
  const Lines events = recorder.Of(file);
  // The six events are FileBegin, ObjectBegin, ObjectDeleted, ObjectDone, Detected and FileDone,
  // so the failed deletion is the third.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2], "ObjectDeleted 3 0 " + file);
  for (const auto& e : recorder.Events()) {
    if (e.kind == scanner::ObjectDeleted || e.kind == scanner::Detected) {
      EXPECT_EQ(e.errorCode, ESTALE);
    }
  }
}

// Every deletion is told before it happens, while what goes is still on the
// disk: the ObjectDeleted event its success sends and the identity of what
// goes (a link's own, never its target's); then its outcome, before any event
// reports it (also ENOENT, which none reports). A deletion that then fails or
// finds another file was still told. A container with two detected members
// is deleted, told and reported deleted once, and found gone once; one whose
// deletion fails is tried again at its second member, each attempt told and
// reported failed. The events reporting a file gone carry the observer's
// token for its deletion.
TEST(ScanRun, EachDeletionIsToldOnceBeforeTheFileGoesAndItsOutcomeAfter) {
  LoadedBases bases;
  fakes::TempDir dir, outside;
  const std::string file = dir.path() + "/file", link = dir.path() + "/link",
                    swapped = dir.path() + "/swapped", other = dir.path() + "/other",
                    container = dir.path() + "/container", vanishing = dir.path() + "/vanishing",
                    swappedBox = dir.path() + "/swapped-box", otherBox = dir.path() + "/other-box",
                    vanishingBox = dir.path() + "/vanishing-box",
                    target = outside.path() + "/target";
  Put(file, kEicar);
  Put(swapped, kEicar);
  Put(vanishing, kEicar);
  Put(target, kEicar);
  Put(other, "someone else's");
  Put(otherBox, "someone else's too");
  const std::string twoDetected =
      fixtures::NestedObject({{"a.com", kEicar}, {"b.txt", "clean"}, {"c.com", kEicar}});
  for (const std::string& path : {container, swappedBox, vanishingBox}) Put(path, twoDetected);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Holds one record per deletion told. It stores the event and whether the path still held the
  // told device and inode. It also stores how many events the file had then, the token returned,
  // each outcome reported for that token, and the event count when the outcome came.
  struct Told {
    scanner::ScanEvent event;
    bool present;  // at the call, with the identity told
    size_t eventsBefore;
    uint64_t token;
    std::vector<int32_t> outcomes;
    size_t eventsAtOutcome;
  };
  class Teller : public Recorder {
   public:
    // Tokens start at 1 and grow, so 0 never names a deletion. The identity check uses lstat, so a
    // link's own inode is compared, not its target's.
    uint64_t OnDeleting(const scanner::ScanEvent& event, uint64_t device, uint64_t inode) override {
      struct stat st {};
      const bool present = lstat(event.filePath.c_str(), &st) == 0 && st.st_dev == device &&
                           st.st_ino == inode;
      std::lock_guard<std::mutex> hold(mutex);
      told[event.filePath].push_back({event, present, Of(event.filePath).size(), ++tokens, {}, 0});
      byToken[tokens] = event.filePath;
      return tokens;
    }
    // The outcome must name the most recent attempt told for that path. Recording the event count
    // here lets the checks below prove no event for the file came between the telling and the
    // outcome.
    void OnDeleted(uint64_t token, int32_t error) override {
      std::lock_guard<std::mutex> hold(mutex);
      const auto path = byToken.find(token);
      ASSERT_NE(path, byToken.end()) << token;
      Told& attempt = told[path->second].back();
      ASSERT_EQ(attempt.token, token) << "the outcome of the last one told";
      attempt.outcomes.push_back(error);
      attempt.eventsAtOutcome = Of(path->second).size();
    }
    std::mutex mutex;
    uint64_t tokens = 0;
    std::map<std::string, std::vector<Told>> told;
    std::map<uint64_t, std::string> byToken;
  } recorder;
  // Swaps and unlinks happen as the file's depth-0 object begins, after the file was opened but
  // before any deletion.
  recorder.hook = [&](const scanner::ScanEvent& e) {
    if (e.kind == scanner::ObjectBegin && e.depth == 0 && e.filePath == swapped) {
      ASSERT_EQ(rename(other.c_str(), swapped.c_str()), 0);
    }
    if (e.kind == scanner::ObjectBegin && e.depth == 0 && e.filePath == swappedBox) {
      ASSERT_EQ(rename(otherBox.c_str(), swappedBox.c_str()), 0);
    }
    if (e.kind == scanner::ObjectBegin && e.depth == 0 &&
        (e.filePath == vanishing || e.filePath == vanishingBox)) {
      ASSERT_EQ(unlink(e.filePath.c_str()), 0);
    }
  };
  scantest::Scan(bases.reader.get(), {dir.path()}, recorder);
  char* real = realpath(target.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string kept = real;
  free(real);
  struct Case {
    std::string path;
    int32_t result;  // as told
    std::string linkTarget;
    int32_t outcome;
    // The event after each attempt's outcome (none reports ENOENT): one
    // entry an attempt.
    Lines reported;
  };
  // The reported column holds the first event after each attempt. For swapped, the deletion is
  // told as a success, its outcome is ESTALE, and ObjectDeleted with result 3 follows. For
  // vanishing, the outcome is ENOENT and only ObjectDone 1 follows. For swappedBox there are two
  // attempts, at a.com and at c.com, each failing with ESTALE.
  const Case cases[] = {
      {file, scanner::kDeleteSucceeded, "", 0, {"ObjectDeleted 0 0 " + file}},
      {link, scanner::kLinkRemoved, kept, 0, {"ObjectDeleted 1 0 " + link}},
      {swapped, scanner::kDeleteSucceeded, "", ESTALE, {"ObjectDeleted 3 0 " + swapped}},
      {vanishing, scanner::kDeleteSucceeded, "", ENOENT, {"ObjectDone 1 0 " + vanishing}},
      {container, scanner::kDeleteSucceeded, "", 0, {"ObjectDeleted 0 1 a.com"}},
      {vanishingBox, scanner::kDeleteSucceeded, "", ENOENT, {"ObjectDone 1 1 a.com"}},
      {swappedBox,
       scanner::kDeleteSucceeded,
       "",
       ESTALE,
       {"ObjectDeleted 3 1 a.com", "ObjectDeleted 3 1 c.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto& told = recorder.told[c.path];
    ASSERT_EQ(told.size(), c.reported.size());
    const Lines events = recorder.Of(c.path);
    for (size_t i = 0; i < told.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      // Presence is checked only where the deletion succeeded, since the hook changes the identity
      // of the swapped and vanishing files.
      if (c.outcome == 0) {
        EXPECT_TRUE(told[i].present);
      }
      EXPECT_EQ(told[i].event.kind, scanner::ObjectDeleted);
      EXPECT_EQ(told[i].event.result, c.result);
      EXPECT_EQ(told[i].event.linkTarget, c.linkTarget);
      // The event as told carries no token yet, because the token is handed out by this very call.
      EXPECT_EQ(told[i].event.deletion, 0u);
      EXPECT_FALSE(told[i].event.detect.virusName.empty());
      EXPECT_EQ(told[i].outcomes, std::vector<int32_t>{c.outcome});
      ASSERT_LT(told[i].eventsBefore, events.size());
      EXPECT_EQ(told[i].eventsAtOutcome, told[i].eventsBefore) << "told just before its outcome";
      // eventsBefore indexes the first event recorded after the call, which must be the one the
      // outcome leads to.
      EXPECT_EQ(events[told[i].eventsBefore], c.reported[i]);
    }
    // The events that report the file gone, and only those, carry the token.
    for (const auto& e : recorder.Events()) {
      if (e.filePath != c.path) continue;
      // Only a successful deletion marks events. Detected and any ObjectDeleted whose result is
      // not 3 carry the first attempt's token, and everything else carries 0.
      const bool reportsGone = c.outcome == 0 && (e.kind == scanner::Detected ||
                                                  (e.kind == scanner::ObjectDeleted && e.result != 3));
      EXPECT_EQ(e.deletion, reportsGone ? told[0].token : 0u) << scanner::ScanEventKindName(e.kind);
    }
  }
  // Builds the event list of a container with members a.com, b.txt and c.com, inserting the given
  // deletion events after each detected member's begin. For container there is one deletion at
  // a.com and none at c.com, since the file is already gone. For vanishingBox there are none, as
  // no event reports the ENOENT outcome.
  const auto members = [](const std::string& box, const Lines& first, const Lines& second) {
    Lines out{"FileBegin 0 0", "ObjectBegin 0 0 " + box, "ObjectBegin 0 1 a.com"};
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), {"ObjectDone 1 1 a.com", "ObjectBegin 0 1 b.txt", "ObjectDone 0 1 b.txt",
                           "ObjectBegin 0 1 c.com"});
    out.insert(out.end(), second.begin(), second.end());
    out.insert(out.end(), {"ObjectDone 1 1 c.com", "ObjectDone 0 0 " + box, "Detected 1 0 a.com",
                           "FileDone 0 0"});
    return out;
  };
  EXPECT_EQ(recorder.Of(container), members(container, {"ObjectDeleted 0 1 a.com"}, {}));
  EXPECT_EQ(recorder.Of(vanishingBox), members(vanishingBox, {}, {}));
  EXPECT_EQ(recorder.Of(swappedBox),
            members(swappedBox, {"ObjectDeleted 3 1 a.com"}, {"ObjectDeleted 3 1 c.com"}));
  for (const auto& e : recorder.Events()) {
    if (e.filePath == swappedBox &&
        (e.kind == scanner::ObjectDeleted || e.kind == scanner::Detected)) {
      EXPECT_EQ(e.errorCode, ESTALE) << scanner::ScanEventKindName(e.kind);
    }
  }
  EXPECT_EQ(fixtures::ReadFileBytes(swappedBox), "someone else's too");
  // The clean files renamed into place are never told for deletion under their own names, and the
  // link's target keeps its content.
  EXPECT_TRUE(recorder.told[other].empty());
  EXPECT_TRUE(recorder.told[otherBox].empty());
  EXPECT_EQ(fixtures::ReadFileBytes(target), kEicar);
}

TEST(ScannerObject, SettingsAndStartFailures) {
  // The factory hands out a null reader, so no run can start and only the settings and the start
  // checks are exercised.
  scanner::ScannerImpl s(2, [] { return nullptr; });
  std::string pattern;
  s.GetExclusionPattern(pattern);
  EXPECT_EQ(pattern, scanner::kDefaultExclusionPattern);
  EXPECT_EQ(pattern.size(), 133u);
  s.AddExclusion("b");
  s.AddExclusion("a");
  s.AddExclusion("b");
  s.GetExclusionPattern(pattern);
  EXPECT_EQ(pattern, std::string(scanner::kDefaultExclusionPattern) + "|a|b");
  // Type 2 gives mask 4, and a later type 5 leaves the mask at 4, so 5 adds nothing.
  s.SetSkipType(2);
  EXPECT_EQ(s.GetSkipTypeMaskForTest(), 4u);
  s.SetSkipType(5);
  EXPECT_EQ(s.GetSkipTypeMaskForTest(), 4u);
  fakes::TempDir dir;
  s.AddPath(dir.path());
  s.AddPath(dir.path());
  std::unordered_set<std::string> roots;
  s.GetRoots(roots);
  // The path added twice is kept as one root.
  EXPECT_EQ(roots.size(), 1u);
  Recorder recorder;
  try {
    s.StartAndWait(0, &recorder);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bases reader should not be null");
  }
  // With no consumers and a null reader, the consumers message is the one thrown, so that check
  // runs before the reader's. Neither failed start completes the observer.
  s.SetConsumersCount(0);
  try {
    s.StartAndWait(0, &recorder);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No consumers provided");
  }
  EXPECT_EQ(recorder.Completed(), 0);
}

TEST(ScanConsumer, ProxyAnswersAndResultCombination) {
  LoadedBases bases;
  scanner::ConsumerImpl c(bases.reader.get(), 0, nullptr);
  // Temp stream limits by depth: 0 to 2 give 0x200000 bytes, 3 to 6 give 512000, and 7 and beyond
  // give 0. Only these points are checked.
  const std::vector<std::pair<int32_t, uint32_t>> limits = {
      {0, 0x200000}, {2, 0x200000}, {3, 512000}, {6, 512000}, {7, 0}, {100, 0}};
  for (const auto& l : limits) EXPECT_EQ(c.GetTempStreamLimit(l.first), l.second) << l.first;
  EXPECT_EQ(c.GetMaxValue(), 0x7FFFFFFFu);
  // An empty first result yields the second. Of the codes shown, 0x1ABE0001 is kept over
  // 0x1ABE0005 but gives way to 0x80000051.
  EXPECT_EQ(scanner::CombineResults(0, 0x1ABE0005), 0x1ABE0005);
  EXPECT_EQ(scanner::CombineResults(0x1ABE0001, 0x1ABE0005), 0x1ABE0001);
  EXPECT_EQ(static_cast<uint32_t>(
                scanner::CombineResults(0x1ABE0001, static_cast<ZemResult>(0x80000051u))),
            0x80000051u);
  EXPECT_THROW(static_cast<void>(scanner::CombineResults(0, 5)),
               std::logic_error);  // throws: no code
  // With detectType 7 the object is not acted upon. With detectType 0 and verdictType 21 it is
  // still not acted upon, but the detection is copied into the state. verdictType 1 gives kGoOn
  // and sets status 1.
  scanner::ObjectState state;
  scanner::EngineEventInfo info;
  info.detect.virusName = "V";
  info.detectType = 7;
  EXPECT_EQ(scanner::DefaultDetectAction(state, info), scanner::kNotActedUpon);
  EXPECT_EQ(state.status, 0);
  info.detectType = 0;
  info.detect.verdictType = 21;
  EXPECT_EQ(scanner::DefaultDetectAction(state, info), scanner::kNotActedUpon);
  EXPECT_EQ(state.status, 0);
  EXPECT_EQ(state.detect.virusName, "V");
  info.detect.verdictType = 1;
  EXPECT_EQ(scanner::DefaultDetectAction(state, info), scanner::kGoOn);
  EXPECT_EQ(state.status, 1);
  // A consumer cannot be built without a reader.
  EXPECT_THROW(scanner::ConsumerImpl(nullptr, 0, nullptr), std::runtime_error);
}

}  // namespace

namespace {

TEST(FileIo, ReadsAtOffsetsAndTellsMagicOnlyFromFourWholeBytes) {
  fakes::TempDir dir;
  const std::string zip = dir.path() + "/zip", tiny = dir.path() + "/tiny";
  // The archive magic is four bytes, and tiny has only the first three, so it is not an archive.
  Put(zip, std::string("PK\x03\x04rest", 8));
  Put(tiny, "PK\x03");
  scanner::CSorvIO io;
  // An empty path is a missing argument, and a path that does not exist cannot be opened.
  EXPECT_EQ(io.Open("", scanner::kAccessRead, true), scanner::kXjMissingArgument);
  EXPECT_EQ(io.Open(dir.path() + "/none", scanner::kAccessRead, true), scanner::kXjCannotOpen);
  ASSERT_EQ(io.Open(zip, scanner::kAccessRead, true), 0);
  EXPECT_EQ(io.GetSize(), 8u);
  EXPECT_TRUE(scanner::StartsWithArchiveMagic(io));
  EXPECT_FALSE(scanner::StartsWithElfMagic(io));
  char buffer[16];
  uint32_t n = 9;
  // A zero count is refused, and n is still set to 0 over the 9 placed there.
  EXPECT_EQ(io.ReadAt(0, buffer, 0, &n), scanner::kXjMissingArgument);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(io.ReadAt(4, buffer, sizeof(buffer), &n), 0);
  EXPECT_EQ(std::string(buffer, n), "rest");
  // Reading at the end of the file gives kXjNoData, not an empty success.
  EXPECT_EQ(io.ReadAt(8, buffer, sizeof(buffer), &n), scanner::kXjNoData);
  EXPECT_EQ(io.WriteAt(0, "x", 1, &n), scanner::kXjIoError) << "opened read-only";
  ASSERT_EQ(io.Open(tiny, scanner::kAccessRead, true), 0);
  EXPECT_FALSE(scanner::StartsWithArchiveMagic(io));
}

// The start of a file is read once and served again; reads that leave it,
// the end of a short file and writes behave as reads of the file itself.
TEST(FileIo, ReadsAroundTheFirstBlockMatchTheFile) {
  fakes::TempDir dir;
  const std::string big = dir.path() + "/big", small = dir.path() + "/small";
  std::string data(10000, '\0');
  // The pattern repeats every 23 bytes, which does not divide 4096, so bytes served from a wrong
  // offset would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  Put(big, data);
  Put(small, data.substr(0, 100));
  // Offsets straddle 4096 and each file's end. For example, 9990+64 on the 10000-byte file yields
  // 10 bytes, and small at 0+4096 yields its 100. Reads at or past the end give kXjNoData.
  struct Case {
    const std::string* path;
    uint64_t offset;
    uint32_t count;
    int32_t result;
    size_t expected;  // bytes
  } cases[] = {
      {&big, 0, 4, 0, 4},
      {&big, 4000, 96, 0, 96},
      {&big, 4090, 16, 0, 16},
      {&big, 4096, 8, 0, 8},
      {&big, 9990, 64, 0, 10},
      {&big, 10000, 8, scanner::kXjNoData, 0},
      {&small, 0, 4096, 0, 100},
      {&small, 90, 64, 0, 10},
      {&small, 100, 4, scanner::kXjNoData, 0},
      {&small, 5000, 4, scanner::kXjNoData, 0},
  };
  for (const auto& c : cases) {
    scanner::CSorvIO io;
    ASSERT_EQ(io.Open(*c.path, scanner::kAccessRead, true), 0);
    char buffer[4096];
    uint32_t n = 0;
    // Every case below runs with the start of the file already read and held.
    ASSERT_EQ(io.ReadAt(0, buffer, 1, &n), 0);  // the first block is read now
    EXPECT_EQ(io.ReadAt(c.offset, buffer, c.count, &n), c.result) << c.offset << "+" << c.count;
    ASSERT_EQ(n, c.expected) << c.offset << "+" << c.count;
    EXPECT_EQ(std::string(buffer, n), data.substr(c.offset, c.expected)) << c.offset;
  }

  scanner::CSorvIO io;
  ASSERT_EQ(io.Open(small, scanner::kAccessRead | scanner::kAccessWrite, true), 0);
  char buffer[8];
  uint32_t n = 0;
  ASSERT_EQ(io.ReadAt(0, buffer, 4, &n), 0);
  // The write goes through to what is read back: "a", then "XY", then data[3], which is 'd',
  // giving "aXYd". SetSize(2) then leaves "aX".
  ASSERT_EQ(io.WriteAt(1, "XY", 2, &n), 0);
  ASSERT_EQ(io.ReadAt(0, buffer, 4, &n), 0);
  EXPECT_EQ(std::string(buffer, n), std::string("a") + "XY" + data[3]);
  ASSERT_EQ(io.SetSize(2), 0);
  ASSERT_EQ(io.ReadAt(0, buffer, 4, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "aX");
  // Another file adopted in its place is read anew.
  const int fd = open(big.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Adopt takes an open descriptor with its path and size. The first read then comes from big, not
  // from the start of small held earlier.
  ASSERT_EQ(io.Adopt(fd, big, data.size()), 0);
  EXPECT_EQ(io.GetSize(), data.size());
  ASSERT_EQ(io.ReadAt(0, buffer, 4, &n), 0);
  EXPECT_EQ(std::string(buffer, n), data.substr(0, 4));
}

}  // namespace
