#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interrupt.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvel_client;

TEST(QuorvelClientFiles, ReadWithALimit) {
  test_support::Temp_dir dir;
  struct Case {
    std::string contents;
    std::size_t limit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"", 0, true},
      {"", 10, true},
      {"0123456789", 10, true},
      {"0123456789", 100, true},
      {"0123456789", 9, false},
      {std::string(200'000, 'x'), 200'000, true},
      {std::string(200'001, 'x'), 200'000, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("file");
    test_support::write_image_file(path, c.contents);
    const Result<std::string> read = read_file(path, c.limit);
    if (c.read) {
      ASSERT_TRUE(read) << c.limit << ": " << read.error();
      EXPECT_EQ(*read, c.contents) << c.limit;
    } else {
      ASSERT_FALSE(read) << c.contents.size() << " bytes, limit " << c.limit;
      EXPECT_EQ(read.error(), path + " is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  EXPECT_EQ(read_file(dir.file("missing"), 10).error(), "open " + dir.file("missing") + ": No such file or directory");
}

// A pipe has no size to check first: what it gives is counted as it is read.
TEST(QuorvelClientFiles, PipeIsCountedWhileItIsRead) {
  struct Case {
    std::size_t written;
    std::size_t limit;
    bool read;
  };
  // Beyond the pipe's own buffer of 64 KiB, so the reader has to grow its buffer.
  const std::vector<Case> cases = {{300'000, 300'000, true}, {300'000, 299'999, false}, {5, 4, false}};
  // A writer left with a full pipe gets EPIPE, not a signal that ends the test.
  std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    std::thread writer([&] {
      const std::string data(c.written, 'p');
      for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(ends[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(ends[1]);
    });
    const Result<std::string> read = read_file(path, c.limit);
    ::close(ends[0]);
    writer.join();
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, std::string(c.written, 'p'));
    } else {
      ASSERT_FALSE(read) << c.written << " bytes, limit " << c.limit;
      EXPECT_EQ(read.error(), path + " is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const test_support::Temp_dir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.str()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A new file has its name only once written, and takes no name that is in
// use by then.
TEST(QuorvelClientFiles, NewFileIsNamedOnlyWhenPublished) {
  test_support::Temp_dir dir;
  const std::string path = dir.file("out");
  const auto entries = [&dir] { return names_in(dir); };
  {
    Result<New_file> file = New_file::create(path, 0400);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::status(dir.file(entries()[0])).permissions(), std::filesystem::perms::owner_read);
  }
  EXPECT_TRUE(entries().empty()) << "an unpublished file is removed";

  {
    Result<New_file> file = New_file::create(path);
    ASSERT_TRUE(file) << file.error();
    test_support::write_image_file(path, "planted");
    EXPECT_EQ(file->publish(), error("create " + path + ": File exists"));
  }
  EXPECT_EQ(test_support::read_file(path), "planted");
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
  EXPECT_EQ(New_file::create(path).error(), "create " + path + ": File exists");

  std::filesystem::remove(path);
  ASSERT_TRUE(write_new_file(path, "data"));
  EXPECT_EQ(test_support::read_file(path), "data");
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

// An interrupted run removes the files it was writing, new ones and those
// that were to replace another, and ends by the signal; what it had written
// whole stays.
TEST(QuorvelClientFiles, InterruptionRemovesWhatWasBeingWritten) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    test_support::Temp_dir dir;
    test_support::write_image_file(dir.file("replaced"), "before");
    const auto interrupted = [&dir, signal] {
      remove_temporaries_when_interrupted();
      if (!write_new_file(dir.file("whole"), "whole")) return;
      Result<New_file> fresh = New_file::create(dir.file("new"));
      Result<New_file> replacing = New_file::replacing(dir.file("replaced"));
      if (!fresh || !replacing) return;
      for (const int fd : {fresh->release_fd(), replacing->release_fd()})
        if (::write(fd, "partial", 7) != 7) return;
      ::raise(signal);
    };
    EXPECT_EXIT(interrupted(), testing::KilledBySignal(signal), "") << signal;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"replaced", "whole"})) << signal;
    EXPECT_EQ(test_support::read_file(dir.file("replaced")), "before");
  }
}

}  // namespace
