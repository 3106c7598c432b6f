// Callers that need a refresh while one runs share it instead of starting their own.
#include "base/single_flight.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Outcome = std::expected<int, std::string>;

// Polls until the flight has `n` callers waiting for its run (at most ten seconds).
template <class Flight>
bool wait_joined(const Flight& flight, std::size_t n) {
  for (int i = 0; i < 10000 && flight.waiting() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flight.waiting() == n;
}

TEST(SingleFlight, CallersDuringARunShareItsOutcome) {
  base::SingleFlight<Outcome> flight;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};

  auto slow_work = [&]() -> Outcome {
    runs++;
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });
    return std::unexpected(std::string("server down"));
  };
  std::vector<std::thread> callers;
  std::vector<Outcome> outcomes(12, Outcome(0));
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back(
        [&, i] { outcomes[i] = flight.run(slow_work, std::unexpected(std::string("failed"))); });
  }
  // One caller runs the work; the other eleven have joined it.
  EXPECT_TRUE(wait_joined(flight, 11));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  for (auto& o : outcomes) EXPECT_EQ(o, Outcome(std::unexpected(std::string("server down"))));

  // Once it is over, the next caller runs the work again.
  EXPECT_EQ(flight.run([] { return Outcome(5); }, Outcome(0)), Outcome(5));
}

TEST(SingleFlight, AThrowingRunGivesJoinersTheFailureAndRethrows) {
  base::SingleFlight<Outcome> flight;
  std::atomic<bool> started{false}, release{false};
  std::thread owner([&] {
    EXPECT_THROW(flight.run(
                     [&]() -> Outcome {
                       started = true;
                       while (!release) std::this_thread::yield();
                       throw std::runtime_error("out of memory");
                     },
                     Outcome(0)),
                 std::runtime_error);
  });
  while (!started) std::this_thread::yield();
  Outcome joined(0);
  std::thread joiner([&] { joined = flight.run([] { return Outcome(1); }, Outcome(-1)); });
  EXPECT_TRUE(wait_joined(flight, 1));
  release = true;
  owner.join();
  joiner.join();
  // The joiner shared the failed run: it got the failure, and did not hang.
  EXPECT_EQ(joined, Outcome(-1));
  EXPECT_EQ(flight.waiting(), 0u);
}

}  // namespace
