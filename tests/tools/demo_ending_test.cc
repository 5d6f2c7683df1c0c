#include "demo_ending.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fakes/temp_dir.h"

namespace {

// A folder of the cases a newcomer scans: a clean file, an infected one, a
// link to each kind of target, a FIFO and a socket.
class DemoEnding : public testing::Test {
 protected:
  DemoEnding() {
    mkdir(scanned_.c_str(), 0700);
    mkdir((scanned_ + "/sub").c_str(), 0700);
    Write(scanned_ + "/clean.txt");
    Write(scanned_ + "/sub/inner.com");
    Write(outside_);
    Link(outside_, scanned_ + "/to_outside");
    Link(scanned_ + "/sub/inner.com", scanned_ + "/to_inside");
    Link(dir_.path(), scanned_ + "/to_folder");
    Link(dir_ / "gone", scanned_ + "/broken");
    mkfifo((scanned_ + "/fifo").c_str(), 0600);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = scanned_ + "/socket";
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(0, bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    close(s);
  }
  static void Write(const std::string& path) { std::ofstream(path) << "x"; }
  static void Link(const std::string& target, const std::string& link) {
    EXPECT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
  }
  std::set<std::string> gone_;
  bool Exists(const std::string& path) const { return gone_.count(path) == 0; }

  fakes::TempDir dir_;
  const std::string scanned_ = dir_ / "scanned";
  const std::string outside_ = dir_ / "outside.com";
};

TEST_F(DemoEnding, NamesEverySkippedEntryWithItsReason) {
  const std::vector<demo::Entry> inventory = demo::Inventory({scanned_});
  // clean.txt, sub/inner.com and the two links to files are checked.
  EXPECT_EQ(4, demo::CheckableCount(inventory));
  const std::vector<std::string> lines =
      demo::Ending(inventory, {}, [&](const std::string& p) { return Exists(p); });
  const std::vector<std::string> expected = {
      "Not checked (4):",
      "  " + scanned_ + "/broken: a link whose target does not exist",
      "  " + scanned_ + "/fifo: a FIFO (named pipe), never opened: reading it could block",
      "  " + scanned_ + "/socket: a socket, not a file",
      "  " + scanned_ + "/to_folder: a link to a folder (" + dir_.path() +
          "): links are not followed into folders",
  };
  EXPECT_EQ(expected, lines);
}

TEST_F(DemoEnding, TellsWhatBecameOfEachDeletedLinkAndItsTarget) {
  const std::vector<demo::Entry> inventory = demo::Inventory({scanned_});
  // The scan deleted both links and the file inside; the one outside stays.
  // The service names the link to it only as a threat kept, not as deleted.
  gone_ = {scanned_ + "/to_outside", scanned_ + "/to_inside", scanned_ + "/sub/inner.com"};
  const auto exists = [&](const std::string& p) { return Exists(p); };
  const std::vector<std::string> removed =
      demo::Removed(inventory, {scanned_ + "/sub/inner.com", scanned_ + "/to_inside"}, exists);
  const std::vector<std::string> lines = demo::Ending(inventory, removed, exists);
  ASSERT_LE(3u, lines.size());
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  const std::vector<std::string> expected = {
      "  deleted: " + scanned_ + "/sub/inner.com",
      "  " + scanned_ + "/to_inside: link removed; its target " + scanned_ +
          "/sub/inner.com was deleted as well",
      "  " + scanned_ +
          "/to_outside: link removed; its target outside the scanned folders is infected and was "
          "not deleted: " +
          outside_,
  };
  EXPECT_EQ(expected, tail);
  // The link whose target outside was kept is not counted as a deleted file.
  EXPECT_EQ(
      "The scan finished: 4 file(s) checked, 3 threat(s) found, 1 file(s) deleted, 2 link(s) "
      "removed.",
      demo::Summary(4, 3, inventory, removed));
}

// A link given as the path: its target is not in a scanned folder, whatever
// folder it is in.
TEST_F(DemoEnding, ALinkGivenAsThePathKeepsItsTargetOutside) {
  const std::string link = scanned_ + "/to_inside";
  const std::vector<demo::Entry> inventory = demo::Inventory({link});
  ASSERT_EQ(1u, inventory.size());
  EXPECT_EQ(demo::Entry::kLink, inventory[0].kind);
  EXPECT_FALSE(inventory[0].targetInside);
  gone_ = {link};
  const auto exists = [&](const std::string& p) { return Exists(p); };
  EXPECT_EQ(std::vector<std::string>{"  " + link +
                                     ": link removed; its target outside the scanned folders is "
                                     "infected and was not deleted: " +
                                     scanned_ + "/sub/inner.com"},
            demo::Ending(inventory, demo::Removed(inventory, {}, exists), exists));
  EXPECT_EQ(
      "The scan finished: 1 file(s) checked, 1 threat(s) found, 0 file(s) deleted, 1 link(s) "
      "removed.",
      demo::Summary(1, 1, inventory, demo::Removed(inventory, {}, exists)));
}

}  // namespace
