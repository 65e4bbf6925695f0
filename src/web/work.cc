/*
 * Runs background jobs on threads of their own, at most one running per pair of house and kind.
 * Start hands the body a shared Work, which carries progress, result and stop request between it
 * and the threads that look on. A stop is a request the body has to honour; StopAll makes it for
 * each job and then waits for the threads.
 */
#include "orvanta/web/work.h"

#include <chrono>

namespace orvanta::web {

void Work::Finish(std::string ok, std::string err, Instant at, std::vector<std::string> details) {
  {
    // The result and running_ change under one lock, so Snapshot never shows a finished job
    // without its result.
    std::lock_guard lock(mu_);
    details_ = std::move(details);
    running_ = false;
    ended_ = at;
    ok_ = std::move(ok);
    err_ = std::move(err);
  }
  finished_.notify_all();
}

bool Work::WaitFor(std::chrono::milliseconds most) const {
  std::unique_lock lock(mu_);
  return finished_.wait_for(lock, most, [this] { return !running_; });
}

Work::Status Work::Snapshot(Instant now) const {
  Status s;
  s.Title = title_;
  s.Unit = unit_;
  s.Back = back_;
  s.BackLabel = backLabel_;
  s.Done = done_;
  s.Total = total_;
  s.Stopping = stop_.stop_requested();
  std::lock_guard lock(mu_);
  s.Running = running_;
  s.OK = ok_;
  s.Err = err_;
  s.Details = details_;
  // Elapsed time grows with now while the job runs and freezes at ended_ afterwards.
  const Instant end = running_ ? now : ended_;
  s.Seconds = std::chrono::duration<double>(end - started_).count();
  return s;
}

bool Work::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

archive::Store::Watch WatchOf(Work& w) {
  archive::Store::Watch watch;
  // The callbacks hold w by reference, so the Work must outlive the Watch.
  watch.Progress = [&w](std::size_t done, std::size_t total) {
    w.SetTotal(static_cast<int>(total));
    w.SetDone(static_cast<int>(done));
  };
  watch.Cancelled = [&w] { return w.StopRequested(); };
  return watch;
}

WorkList::~WorkList() { StopAll(); }

WorkList::Started WorkList::Start(const std::string& house, const std::string& kind, std::shared_ptr<Work> work,
                                  std::function<void(web::Work&)> body) {
  std::lock_guard lock(mu_);
  const std::string key = house + "\n" + kind;
  if (auto it = works_.find(key); it != works_.end() && it->second->Running()) {
    return {it->second, false};
  }
  works_[key] = work;
  // The one before has finished its work; its thread ends at once.
  if (auto old = threads_.find(key); old != threads_.end()) old->second.join();
  threads_[key] = std::jthread([work, body = std::move(body)] { body(*work); });
  return {work, true};
}

std::shared_ptr<Work> WorkList::Find(const std::string& house, const std::string& kind) const {
  std::lock_guard lock(mu_);
  const auto it = works_.find(house + "\n" + kind);
  return it == works_.end() ? nullptr : it->second;
}

void WorkList::StopAll() {
  std::map<std::string, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, work] : works_) work->RequestStop();
    // Moved out so that the joins happen without mu_; a body calling Find while it winds down
    // would otherwise block for ever.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

}  // namespace orvanta::web
