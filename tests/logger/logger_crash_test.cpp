// Crash safety: a child process appends in a loop and is killed at random moments. After every
// kill the log must read as the state after some whole append, holding every confirmed row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "LoggerTestSupport.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Rows of the append that starts at `seq`: sizes cycle so that boundaries are known in advance.
int batchAt(int seq) { return 1 + seq % 7; }

[[noreturn]] void appendForever(int seq, int fd) {
  Logger log("dev", "Logs");
  if (::write(fd, &seq, sizeof seq) != sizeof seq) ::_exit(3);  // ready: kills land inside appends
  for (;;) {
    const int n = batchAt(seq);
    fakeMillis += 400;  // some appends share a second, some do not
    log.appendManyToFile(recs(seq, n));
    seq += n;
    if (::write(fd, &seq, sizeof seq) != sizeof seq) ::_exit(3);
  }
}

TEST_F(LoggerTest, KilledWhileAppendingLeavesAWholeStateAndLosesNoFinishedRow) {
  std::set<int> boundaries{0};
  for (int s = 0; s < 1'000'000; s += batchAt(s)) boundaries.insert(s + batchAt(s));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> wholeAppends(0, 2);
  std::uniform_real_distribution<double> fraction(0.0, 1.5);
  double appendUs = 5'000;  // running estimate of one append in the child

  int next = 0;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (kills < 200 && std::chrono::steady_clock::now() < deadline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::cout.flush();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      appendForever(next, fds[1]);
    }
    ::close(fds[1]);
    int ready = -1;
    ASSERT_EQ(::read(fds[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    ASSERT_EQ(ready, next);
    // Let a few appends finish, then kill at a random point of the next one.
    int confirmedBeforeKill = next;
    auto last = std::chrono::steady_clock::now();
    for (int m = wholeAppends(rng); m > 0; --m) {
      ASSERT_EQ(::read(fds[0], &confirmedBeforeKill, sizeof(int)), static_cast<ssize_t>(sizeof(int)));
      const auto now = std::chrono::steady_clock::now();
      appendUs = 0.8 * appendUs + 0.2 * std::chrono::duration<double, std::micro>(now - last).count();
      last = now;
    }
    ::usleep(static_cast<useconds_t>(fraction(rng) * appendUs));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    ++kills;

    int confirmed = confirmedBeforeKill, v = 0;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) confirmed = v;
    ::close(fds[0]);

    std::vector<Rec> rows;
    CaptureStderr();
    {
      Logger reader("dev", "Logs");
      rows = reader.getAllData<Rec>();
    }
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(err, "") << "after kill " << kills;
    const int k = static_cast<int>(rows.size());
    for (int i = 0; i < k; ++i) ASSERT_EQ(rows[i].count, i) << "after kill " << kills;
    ASSERT_GE(k, confirmed) << "a finished append was lost, kill " << kills;
    ASSERT_TRUE(boundaries.count(k)) << k << " rows: half an append, kill " << kills;
    ASSERT_LE(k, confirmed + batchAt(confirmed)) << "rows from nowhere, kill " << kills;
    next = k;
  }
  EXPECT_GT(next, 0);
  std::cout << kills << " kills, " << next << " rows\n";
}

}  // namespace
