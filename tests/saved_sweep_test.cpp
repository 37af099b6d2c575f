// The saver of a long sweep: what it writes reads back, a second saver of
// the same job stands aside, a folder that cannot be written means no
// saving, the run's end removes the state and its lock, a finished
// search's state stays until it is forgotten while its lock goes with the
// saver, a search given up takes a lock left alone with it, and the
// removal of stale states keeps what it must.
#include "engine/saved_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "support/files.h"
#include "support/run_program.h"

namespace pairmend {
namespace {

using test::fs_path;
using test::names_in;
using test::new_folder;
using test::os_path;

SweepKey sample_key() {
  SweepKey key;
  key.length = 1 << 20;
  key.modified = 12345;
  key.file_crc = 0xdeadbeef;
  key.target_crc = 0x01020304;
  key.target_md5[0] = 7;
  key.chunk_bytes = 4096;
  key.spacing = 1024;
  return key;
}

SweepState sample_state(uint64_t position) {
  SweepState state;
  state.points = {{position, {1, 2, 3, 4}, 5}};
  state.lanes = {{0, 0, {6, 7, 8, 9}, {10, 11}}, {3, 0, {12, 13, 14, 15}, {16, 17}}};
  return state;
}

void touch(const std::string& path) { std::ofstream(fs_path(path)) << "x"; }

TEST(SweepSaver, WritesWhatItKeepsAndForgetsAtTheEnd) {
  const std::string folder = new_folder("saver-writes") + "/made/on the way";
  const std::string path = folder + "/job.sweep";
  SweepSaver saver(os_path(path), sample_key(), SaveSchedule{3600, 3600});
  ASSERT_EQ(saver.standing(), SaveStanding::saving);
  saver.save_now();
  EXPECT_FALSE(std::filesystem::exists(fs_path(path))) << "nothing kept, nothing written";
  saver.keep(sample_state(4096));
  saver.save_now();
  EXPECT_EQ(load_sweep(os_path(path), sample_key()), sample_state(4096));
  EXPECT_EQ(load_sweep(os_path(path), SweepKey{}), std::nullopt) << "another job's key";
  saver.keep(sample_state(8192));
  saver.save_now();
  EXPECT_EQ(load_sweep(os_path(path), sample_key()), sample_state(8192));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"job.sweep", "job.sweep.lock"}));
  saver.forget();
  EXPECT_TRUE(names_in(folder).empty()) << "the state and its lock go at the end";
  saver.keep(sample_state(12288));
  saver.save_now();
  EXPECT_TRUE(names_in(folder).empty()) << "nothing after the end";
}

TEST(SweepSaver, AFinishedSearchIsWrittenAtOnceAndStaysUntilForgotten) {
  const std::string folder = new_folder("saver-finished");
  const std::string path = folder + "/job.sweep";
  SweepState over;
  over.points = {{0, {1, 2, 3, 4}, 0}};
  over.found_before = {{0x10, {1, 2, 0, 0}, {3, 4, 0, 0}}};
  over.complete = true;
  {
    SweepSaver saver(os_path(path), sample_key(), SaveSchedule{3600, 3600});
    EXPECT_FALSE(saver.save_now()) << "nothing on the disk yet";
    saver.keep(sample_state(4096));
    EXPECT_TRUE(saver.save_now());
    saver.finish(over);
    EXPECT_EQ(load_sweep(os_path(path), sample_key()), over) << "written at once";
    saver.keep(sample_state(8192));
    EXPECT_TRUE(saver.save_now()) << "an interrupt after it finds it saved";
    EXPECT_EQ(load_sweep(os_path(path), sample_key()), over) << "and nothing after it";
  }
  EXPECT_EQ(load_sweep(os_path(path), sample_key()), over) << "the saver gone, the state stays";
  EXPECT_EQ(names_in(folder), std::set<std::string>{"job.sweep"}) << "and its lock goes";
  SweepSaver next(os_path(path), sample_key(), SaveSchedule{3600, 3600});
  EXPECT_TRUE(next.save_now()) << "the next run's saver finds it there";
  next.forget();
  EXPECT_FALSE(std::filesystem::exists(fs_path(path)));
  EXPECT_FALSE(next.save_now());
}

// Waits for the saver's thread to write `state` at `path`, however long the
// machine takes to get there (up to a minute).
bool written(const std::string& path, const SweepState& state) {
  for (int i = 0; i < 6000; ++i) {
    if (load_sweep(os_path(path), sample_key()) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SweepSaver, WritesOnItsScheduleUnasked) {
  // Every state kept after the first is due is written, without save_now:
  // with 0 seconds, as the sweep keeps them (a build with tests saves at
  // every chunk boundary so).
  for (const double seconds : {0.01, 0.0}) {
    SCOPED_TRACE(seconds);
    const std::string path = new_folder("saver-schedule") + "/job.sweep";
    SweepSaver saver(os_path(path), sample_key(), SaveSchedule{seconds, seconds});
    saver.keep(sample_state(4096));
    EXPECT_TRUE(written(path, sample_state(4096)));
    saver.keep(sample_state(8192));
    EXPECT_TRUE(written(path, sample_state(8192))) << "and the next one, kept after the first write";
  }
}

TEST(SweepSaver, ASecondRunOfTheJobStandsAside) {
  const std::string folder = new_folder("saver-locked");
  const std::string path = folder + "/job.sweep";
  SweepSaver first(os_path(path), sample_key(), SaveSchedule{3600, 3600});
  first.keep(sample_state(4096));
  first.save_now();
  {
    SweepSaver second(os_path(path), sample_key(), SaveSchedule{0, 0});
    EXPECT_EQ(second.standing(), SaveStanding::locked);
    second.keep(sample_state(8192));
    second.save_now();
    second.forget();
    EXPECT_EQ(load_sweep(os_path(path), sample_key()), sample_state(4096))
        << "the second neither writes nor removes the first's state";
  }
  first.forget();
  EXPECT_TRUE(names_in(folder).empty());
}

TEST(SweepSaver, AFolderThatCannotBeMadeMeansNoSaving) {
  const std::string folder = new_folder("saver-blocked");
  touch(folder + "/file");
  SweepSaver saver(os_path(folder + "/file/job.sweep"), sample_key(), SaveSchedule{0, 0});
  EXPECT_EQ(saver.standing(), SaveStanding::cannot_write);
  ASSERT_TRUE(saver.error().has_value());
  saver.keep(sample_state(4096));
  saver.save_now();
  saver.forget();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"file"});
}

TEST(SweepSaver, AWriteThatFailsIsToldOnce) {
  const std::string folder = new_folder("saver-fails");
  const std::string path = folder + "/job.sweep";
  int told = 0;
  SweepSaver saver(os_path(path), sample_key(), SaveSchedule{3600, 3600},
                   [&told](const OsError&) { ++told; });
  ASSERT_EQ(saver.standing(), SaveStanding::saving);
  // A folder where the state would go: the rename over it fails.
  std::filesystem::create_directory(fs_path(path));
  for (const uint64_t position : {4096, 8192}) {
    saver.keep(sample_state(position));
    saver.save_now();
  }
  EXPECT_EQ(told, 1);
  std::filesystem::remove(fs_path(path));
  saver.save_now();
  EXPECT_EQ(load_sweep(os_path(path), sample_key()), sample_state(8192))
      << "the state kept is written once the room is there again";
}

TEST(RemoveSweep, TheStateWhereThereIsOneAndItsLockWhereNoRunHoldsIt) {
  const std::string folder = new_folder("remove-sweep");
  const std::string path = folder + "/job.sweep";
  const auto removed = [&] {
    const auto gone = remove_sweep(os_path(path));
    EXPECT_TRUE(std::holds_alternative<bool>(gone));
    return std::holds_alternative<bool>(gone) && std::get<bool>(gone);
  };
  touch(path);
  touch(path + ".lock");
  EXPECT_TRUE(removed());
  EXPECT_TRUE(names_in(folder).empty());
  touch(path + ".lock");
  EXPECT_FALSE(removed()) << "no state";
  EXPECT_TRUE(names_in(folder).empty()) << "but a lock left without one goes";
  EXPECT_FALSE(removed());
  EXPECT_TRUE(names_in(folder).empty()) << "nothing made";
  SweepSaver running(os_path(path), sample_key(), SaveSchedule{3600, 3600});
  running.keep(sample_state(4096));
  running.save_now();
  EXPECT_TRUE(removed());
  EXPECT_EQ(names_in(folder), std::set<std::string>{"job.sweep.lock"}) << "the running job's lock stays";
}

TEST(RemoveStaleStates, OldStatesAndTemporariesGoLocksHeldAndOtherFilesStay) {
  const std::string folder = new_folder("stale");
  for (const char* name : {"a.sweep", "a.sweep.lock", "b.sweep.lock", ".a.sweep.1234.tmp",
                           "notes.txt"}) {
    touch(folder + "/" + name);
  }
  std::filesystem::create_directory(fs_path(folder + "/old.sweep"));  // a folder is no state
  auto held = try_lock_file(os_path(folder + "/b.sweep.lock"));
  ASSERT_TRUE(std::get<FileLock>(held).held());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  remove_stale_states(os_path(folder), now);
  EXPECT_EQ(names_in(folder).size(), 6u) << "nothing is old yet";
  remove_stale_states(os_path(folder), now + 2 * TEMPORARY_KEEP_SECONDS);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.sweep", "a.sweep.lock", "b.sweep.lock",
                                                     "notes.txt", "old.sweep"}))
      << "a save's leftover goes after an hour";
  remove_stale_states(os_path(folder), now + STATE_KEEP_SECONDS + 3600);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"b.sweep.lock", "notes.txt", "old.sweep"}))
      << "after 30 days, states and free locks go; a held lock and others' files stay";
}

}  // namespace
}  // namespace pairmend
