// The Manager: holds the configuration in force, notifies its subscribers of each
// change, and changes the record while the process runs (file polling, saves).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "logging/log.hpp"

namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::config {

class FileThread;

// Holds the configuration in force and the change subscribers, and changes the record in
// force while the process runs: from the file, polled by Watch, or by AsyncSave.
//
// Every file operation on the configuration (each poll, each save, each requested
// reload) runs on the Manager's file thread, one at a time, in the order they were
// asked for, and the subscribers run there too. That order is what keeps the file, the
// bytes last taken into account and the record in force together; no lock is held
// while a file is touched or a subscriber runs. The thread serves nothing else, so a
// slow disk or a file that will not open never holds up a thread that relays players.
class Manager {
 public:
  using Subscriber = std::function<void(const ConfigPtr&)>;

  // Reads and parses the file at path, on the calling thread. A read failure is
  // returned as is (its text names the path); a parse failure as "<path>: <message>"
  // with the parse error as cause. Only a regular file is read (sys::ReadFile). Every
  // record, the first one's included, is validated against offers.
  static Result<std::unique_ptr<Manager>> New(std::string path, logging::Logger& logger, Offers offers = {});

  // Stops the file thread; work still queued there is dropped.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The file thread's executor: where Watch is to be spawned.
  boost::asio::any_io_executor FileExecutor() const;

  // Parses a configuration as a reload or a save of this Manager would, against the
  // process's offers.
  Result<Config> Parse(std::string_view bytes) const { return config::Parse(bytes, offers_); }

  // The record in force: one atomic load, never null.
  ConfigPtr Current() const { return cur_.load(std::memory_order_acquire); }

  // Adds a subscriber, called with each later record in force (not the current one),
  // after it has become current, in registration order.
  void OnChange(Subscriber fn);

  // Polls the file every two seconds, the first time two seconds after the start, on the
  // calling coroutine's executor, until shutdown fires. Never throws for a bad file:
  // each poll is reloadIfChanged. Spawned on FileExecutor(), its polls run there in
  // turn with saves; spawned elsewhere, each poll waits for the file thread.
  boost::asio::awaitable<void> Watch(net::ShutdownSignal& shutdown);

  // What a requested reload found.
  struct ReloadOutcome {
    enum class Kind { Reloaded, Rejected, Unchanged };
    Kind kind = Kind::Unchanged;
    std::string error;  // for Rejected: why (the content's error, or why it could not be read)
  };

  // The last attempt to change the record in force, for the metrics page. The load at
  // start is the first; then each content the file thread parses (a poll's, a requested
  // reload's or a save's) sets it: applied, succeeded with the time; rejected, failed
  // with the time. Bytes equal to those last taken into account, a file a poll cannot
  // read and a save that fails leave it as it was; a requested reload of a file that
  // cannot be read counts as failed, as its log line says.
  struct ReloadRecord {
    bool succeeded = true;
    std::int64_t unixMillis = 0;  // when, by the Manager's clock
    bool operator==(const ReloadRecord&) const = default;
  };
  ReloadRecord LastReload() const;

  // Replaces the wall clock the reload record is stamped with (logging::NowMillis); for
  // tests, before anything else touches the Manager.
  void setClockForTest(logging::MillisClock clock) { clock_ = clock; }

  // One poll of the file, queued on the file thread; returns at once. For reload
  // requests from outside, such as a hang-up signal, and unlike the watcher's polls it
  // speaks every time: a content that is rejected logs its ERROR again (the watcher
  // logs it once), a file that cannot be read logs it as a rejection too, and
  // unchanged bytes log INFO "config unchanged". done, when given, runs on the file
  // thread once the poll is over (after the subscribers of a new record), with what it
  // found.
  void RequestReload(std::function<void(const ReloadOutcome&)> done = nullptr);

  // Validates cfg as Parse reads its JSON form, writes the record Parse gives back (the
  // defaults filled in) to the file atomically, indented with one final line feed (a
  // temporary file in the same directory, renamed over the file), then puts that record
  // in force. Fails, leaving the file and the record in force as they were and no
  // temporary file behind, with the validation message (no path in front), or the
  // creation, write, close or rename error. Writes no log line. Runs on the file thread
  // after the file work queued before it, in turn with polls and other saves; the
  // calling coroutine resumes on its own executor with the result once every subscriber
  // has run, and its thread is free meanwhile.
  boost::asio::awaitable<Status> AsyncSave(Config cfg);

  // The same save with the calling thread waiting for it (at once when called on the
  // file thread), for tests that save from plain threads.
  Status saveForTest(const Config& cfg);

  // reloadIfChanged and apply, for tests that drive a poll or a change themselves.
  void reloadIfChangedForTest() { reloadIfChanged(); }
  void applyForTest(std::string raw, ConfigPtr cfg) { apply(std::move(raw), std::move(cfg)); }

  const std::string& path() const { return path_; }

 private:
  Manager(std::string path, std::string raw, logging::Logger& logger, ConfigPtr cfg, Offers offers);

  // One poll of the file, run on the file thread as a save is, the calling thread
  // waiting for it. Does nothing unless the file's bytes differ from those last taken
  // into account (a file that is missing or not a regular file is not read, and tried
  // again at the next poll); then logs a rejected content once and keeps the record in
  // force, or puts the new record in force and logs it.
  void reloadIfChanged();

  // Puts cfg in force. Stores raw (the file bytes cfg was read from, or that a save
  // wrote) as the bytes last taken into account, publishes cfg, then calls the
  // subscribers registered so far on the calling thread, outside the lock, returning
  // after the last one. cfg must be non-null and come from Parse. Overlapping calls are
  // not ordered against each other.
  void apply(std::string raw, ConfigPtr cfg);

  // The bodies of a save and of reloadIfChanged, on the file thread.
  Status saveNow(const Config& cfg);
  // requested: a reload asked for from outside (RequestReload), which speaks every time.
  ReloadOutcome reloadNow(bool requested);
  // Stamps the reload record with the clock's time.
  void recordReload(bool succeeded);
  boost::asio::awaitable<Status> saveOnFileThread(Config cfg);

  std::string path_;
  const Offers offers_;  // what every record is validated against
  std::atomic<ConfigPtr> cur_;
  mutable core::Mutex mu_;           // never held during I/O or calls out
  std::string raw_ GUARDED_BY(mu_);  // the file bytes last taken into account, accepted or rejected
  // Why raw_ was rejected, while the bytes last taken into account are a rejected content.
  std::optional<Error> rejected_ GUARDED_BY(mu_);
  std::vector<Subscriber> subs_ GUARDED_BY(mu_);
  ReloadRecord lastReload_ GUARDED_BY(mu_);
  logging::MillisClock clock_ = logging::NowMillis;
  logging::Logger& log_;
  std::unique_ptr<FileThread> files_;  // last, so that it stops before the rest goes
};

// Like Manager::New; the spelling the rest of the program uses.
inline Result<std::unique_ptr<Manager>> NewManager(std::string path, logging::Logger& logger, Offers offers = {}) {
  return Manager::New(std::move(path), logger, offers);
}

}  // namespace corvane::config
