// Local file sets, invalid signatures spreading through shared components,
// newest dates and per-index counts.
#include "varno/run/local_files.h"

#include <gtest/gtest.h>

namespace {

using VARNO::FileInfo;
using VARNO::FileList;

// Builds an index record under "bases/" with local path "/base/", marked as signature-checked so
// that its validity comes from `valid` alone; `primary` flags the main index, which the marking
// tests expect to become invalid whenever some other index does.
FileInfo Index(const char* name, std::vector<VARNO::NoCaseString> ids, bool valid = true,
               bool primary = false) {
  FileInfo f(name, "bases/", VARNO::index, primary);
  f.localPath = "/base/";
  f.componentIds = std::move(ids);
  f.signatureChecked = true;
  f.signatureValid = valid;
  return f;
}

// Joins the names of the records whose signature is invalid, each followed by one space and in
// list order, so a whole marked set can be compared as one string; a list with no invalid record
// gives "".
std::string Invalid(const FileList& list) {
  std::string out;
  for (const auto& f : list) {
    if (f.isSignatureInvalid()) out += f.fileName.str() + " ";
  }
  return out;
}

// a.xml is invalid and shares B with b.xml, which shares C with c.xml, so c.xml is marked through
// b.xml although it shares nothing with a.xml directly. d.xml shares with no one and stays valid,
// while the primary index is marked as well.
TEST(LocalFilesTest, OneInconsistentIndexInvalidatesEverySharerTransitivelyAndThePrimary) {
  FileList list;
  list.push_back(Index("primary.xml", {}, true, true));
  list.push_back(Index("a.xml", {"A", "B"}, false));
  list.push_back(Index("b.xml", {"B", "C"}));
  list.push_back(Index("c.xml", {"C"}));
  list.push_back(Index("d.xml", {"D"}));
  // f.dat carries component A like a.xml, but its kind is base, so sharing a component is not
  // enough to mark it.
  FileInfo file("f.dat", "bases/", VARNO::base, false);
  file.componentIds = {"A"};
  list.push_back(file);  // not an index: never marked
  VARNO::MarkInconsistentIndexes(list, 1);
  EXPECT_EQ(Invalid(list), "primary.xml a.xml b.xml c.xml ");

  // With no invalid index in the list, nothing is marked, not even the primary.
  FileList clean;
  clean.push_back(Index("primary.xml", {}, true, true));
  clean.push_back(Index("d.xml", {"D"}));
  VARNO::MarkInconsistentIndexes(clean, 1);
  EXPECT_EQ(Invalid(clean), "");
}

TEST(LocalFilesTest, UncheckedIndexesCountAsConsistentOnlyWithoutACheckLevel) {
  FileList list;
  list.push_back(Index("primary.xml", {}, true, true));
  FileInfo unchecked = Index("u.xml", {"U"});
  unchecked.signatureChecked = false;
  list.push_back(unchecked);
  list.push_back(Index("v.xml", {"U"}));
  VARNO::MarkInconsistentIndexes(list, 0);
  EXPECT_EQ(Invalid(list), "");
  VARNO::MarkInconsistentIndexes(list, 1);
  EXPECT_EQ(Invalid(list), "primary.xml v.xml ");
}

TEST(LocalFilesTest, LookupAndMarkingInThePassOrder) {
  VARNO::LocalPassState state;
  state.files.push_back(Index("b.xml", {"B"}));
  state.files.push_back(Index("a.xml", {"A", "B"}));
  // The list is sorted and deduplicated under PassOrder(0) before the set is built, and later
  // checks compare the set against a search of this sorted list under the same order.
  VARNO::SortAndDeduplicateFileList(state.files, VARNO::PassOrder(0));
  VARNO::LocalFileSet local(state, 0);
  // The probe differs in case and in server folder ("elsewhere/") but is still found, so the
  // server folder plays no part in the match.
  FileInfo probe("A.XML", "elsewhere/", VARNO::index, false);
  probe.localPath = "/base/";
  ASSERT_NE(local.find(probe), nullptr);
  EXPECT_EQ(local.find(probe)->fileName, "a.xml");
  // The same name under another local path is not found.
  probe.localPath = "/other/";
  EXPECT_EQ(local.find(probe), nullptr);
  EXPECT_EQ(VARNO::NoLocalFiles().find(probe), nullptr);

  // The set answers as the pass kind's order does, ASCII or not.
  VARNO::LocalPassState folded;
  folded.files.push_back(Index("\xC3\xA4.xml", {}));      // "ä.xml"
  folded.files.push_back(Index("\xE2\x84\xAA.xml", {}));  // KELVIN SIGN folds to "k"
  folded.files.push_back(Index("plain.xml", {}));
  VARNO::SortAndDeduplicateFileList(folded.files, VARNO::PassOrder(0));
  VARNO::LocalFileSet foldedSet(folded, 0);
  // Every probe, upper- or lower-case or absent, must get from the set the same record, or the
  // same null, as the ordered list search gives; the local path "/BASE/" matches the stored
  // "/base/".
  for (const char* name : {"\xC3\x84.XML", "\xC3\xA4.xml", "K.xml", "\xE2\x84\xAA.XML", "none.xml"}) {
    FileInfo f(name, "bases/", VARNO::index, false);
    f.localPath = "/BASE/";
    EXPECT_EQ(foldedSet.find(f), folded.files.find(f, VARNO::PassOrder(0))) << name;
  }
  FileInfo upper("PLAIN.XML", "bases/", VARNO::index, false);
  upper.localPath = "/BASE/";
  EXPECT_NE(foldedSet.find(upper), nullptr);
  // Only the kind differs from the stored plain.xml index.
  FileInfo blackList("plain.xml", "bases/", VARNO::blackList, false);
  blackList.localPath = "/base/";
  EXPECT_EQ(foldedSet.find(blackList), nullptr);  // black lists are apart

  // Restores the stored path so that the probe names a.xml again.
  probe.localPath = "/base/";
  EXPECT_FALSE(VARNO::HasInvalidLocalFile(state.files));
  // Marking a.xml, with the arguments 0 and 1 used here, reports true and also marks b.xml, which
  // shares component B with it.
  EXPECT_TRUE(VARNO::MarkLocalFileInvalid(state.files, probe, 0, 1));
  EXPECT_EQ(Invalid(state.files), "a.xml b.xml ");
  EXPECT_TRUE(VARNO::HasInvalidLocalFile(state.files));
  // Already invalid: nothing more to mark.
  EXPECT_FALSE(VARNO::MarkLocalFileInvalid(state.files, probe, 0, 1));
}

// Long names are folded word by word: only letters fold (their neighbours
// '@' '[' '`' '{' stay apart), and a byte outside ASCII anywhere in a name
// still finds what the ordered search finds.
TEST(LocalFilesTest, LongNamesFoldOnlyLetters) {
  VARNO::LocalPassState state;
  // Each miss below swaps one of '@' '[' '`' '{' for the character that differs from it in the
  // same bit that separates upper- from lower-case letters, or moves a character, or changes the
  // length by one. The full upper-case probe still matches because only letters fold.
  state.files.push_back(Index("ab@[`{cdEFGHijklm.xml", {}));
  // The upper-case probe keeps the non-ASCII bytes unchanged and matches, while replacing them
  // with 'a' does not match.
  state.files.push_back(Index("a-long-name-with-\xC3\xA4-inside.xml", {}));
  VARNO::SortAndDeduplicateFileList(state.files, VARNO::PassOrder(0));
  VARNO::LocalFileSet set(state, 0);
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"AB@[`{CDefghIJKLM.XML", true},  {"ab`{@[cdefghijklm.xml", false},
      {"ab`[`{cdefghijklm.xml", false}, {"ab@{`{cdefghijklm.xml", false},
      {"ab@[@{cdefghijklm.xml", false}, {"ab@[`[cdefghijklm.xml", false},
      {"ab@[`{cdefghijklm.xm", false},  {"ab@[`{cdefghijklm.xmll", false},
      {"A-LONG-NAME-WITH-\xC3\xA4-INSIDE.XML", true}, {"a-long-name-with-a-inside.xml", false},
  };
  for (const auto& c : cases) {
    FileInfo f(c.name, "bases/", VARNO::index, false);
    f.localPath = "/BASE/";
    const FileInfo* found = set.find(f);
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    // Besides hit or miss, the set must agree with the ordered search of the same list.
    EXPECT_EQ(found, state.files.find(f, VARNO::PassOrder(0))) << c.name;
  }
}

// Dates are day, month and year followed by hour and minute, so "15072022 0800" has to beat
// "31122021 2359", which a plain string comparison would rank higher. The unparsable "bad" never
// wins, the base record dated 2030 is ignored because it is not an index, and an empty list gives
// "".
TEST(LocalFilesTest, NewestIndexDates) {
  FileList list;
  EXPECT_EQ(VARNO::GetIndexUpdateDate(list), "");
  for (const char* date : {"01022020 1000", "15072022 0800", "bad", "31122021 2359"}) {
    FileInfo f = Index("x.xml", {});
    f.updateDate = date;
    f.blackListDate = date;
    list.push_back(f);
  }
  FileInfo notIndex("f.dat", "bases/", VARNO::base, false);
  notIndex.updateDate = "01012030 0000";
  list.push_back(notIndex);
  EXPECT_EQ(VARNO::GetIndexUpdateDate(list), "15072022 0800");
  EXPECT_EQ(VARNO::GetIndexBlackListDate(list), "15072022 0800");
}

TEST(LocalFilesTest, IndexFileCounter) {
  VARNO::IndexFileCounter counter;
  // With nothing stored, every key and the average come out as 100.
  EXPECT_EQ(counter.countFor(1), 100);
  EXPECT_EQ(counter.average(), 100);
  counter.set(1, 10);
  counter.set(2, 30);
  EXPECT_EQ(counter.countFor(1), 10);
  // Key 99 was never set, so it gets the average of the stored counts: (10 + 30) / 2 = 20.
  EXPECT_EQ(counter.countFor(99), 20);
  counter.set(2, 50);  // a replaced count leaves the sum
  // (10 + 50) / 2 = 30, because the old 30 was replaced, and keys() still counts two distinct
  // keys.
  EXPECT_EQ(counter.average(), 30);
  EXPECT_EQ(counter.keys(), 2u);
}

TEST(LocalFilesTest, ReadPriorityIsNormalWhileCancelling) {
  VARNO::UpdaterConfiguration config(1, "", "1.0.0.0");
  config.readPriority = 4;
  // Outside a cancel the configured 4 is returned; while cancelling it is 1 whatever the
  // configuration holds.
  EXPECT_EQ(VARNO::EffectiveReadPriority(config, false), 4);
  EXPECT_EQ(VARNO::EffectiveReadPriority(config, true), 1);
}

}  // namespace
