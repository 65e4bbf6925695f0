#pragma once

// Long work of a house that runs beside the web server and is watched on a
// page of its own: what runs, how far it is, since when, a way to stop it,
// and its result once it ends. One piece of work of each kind per house at
// a time; a second start finds the running one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/archive/store.h"
#include "orvanta/common/instant.h"

namespace orvanta::web {

class Work {
 public:
  // `unit`: what is counted ("Seiten"); `back`, `backLabel`: the page the
  // work was started from.
  Work(std::string title, std::string unit, std::string back, std::string backLabel, Instant started)
      : title_(std::move(title)),
        unit_(std::move(unit)),
        back_(std::move(back)),
        backLabel_(std::move(backLabel)),
        started_(started) {}

  // How much there is to do, and one more part of it done.
  void SetTotal(int total) { total_ = total; }
  void Advance() { ++done_; }
  void SetDone(int done) { done_ = done; }
  bool StopRequested() const { return stop_.stop_requested(); }
  void RequestStop() { stop_.request_stop(); }
  // `details`: lines that go with the result (the entries in conflict).
  void Finish(std::string ok, std::string err, Instant at, std::vector<std::string> details = {});

  struct Status {
    std::string Title, Unit, Back, BackLabel;
    int Done = 0, Total = 0;
    double Seconds = 0;
    bool Running = true, Stopping = false;
    std::string OK, Err;
    std::vector<std::string> Details;
  };
  Status Snapshot(Instant now) const;
  bool Running() const;
  // Waits until the work has ended or `most` has passed; whether it ended.
  bool WaitFor(std::chrono::milliseconds most) const;
  // What "Anhalten" keeps and leaves, told beside the button.
  void SetStopHint(std::string hint) { stopHint_ = std::move(hint); }
  const std::string& StopHint() const { return stopHint_; }

 private:
  const std::string title_, unit_, back_, backLabel_;
  const Instant started_;
  std::atomic<int> done_ = 0, total_ = 0;
  std::stop_source stop_;
  std::string stopHint_;
  mutable std::mutex mu_;
  mutable std::condition_variable finished_;
  bool running_ = true;
  Instant ended_{};
  std::string ok_, err_;
  std::vector<std::string> details_;
};

// The archive's progress and stop, as the work's page shows and asks them.
archive::Store::Watch WatchOf(Work& w);

class WorkList {
 public:
  ~WorkList();
  // The work of `kind` in `house`: the running one, or a new one that runs
  // `body` on a thread of its own; `started` says which.
  struct Started {
    std::shared_ptr<web::Work> Running;
    bool New = false;
  };
  Started Start(const std::string& house, const std::string& kind, std::shared_ptr<Work> work,
                std::function<void(web::Work&)> body);
  // The running or last finished work of `kind` in `house`.
  std::shared_ptr<Work> Find(const std::string& house, const std::string& kind) const;
  // Asks all work to stop and waits for it.
  void StopAll();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Work>> works_;
  std::map<std::string, std::jthread> threads_;  // the last of each house and kind
};

}  // namespace orvanta::web
