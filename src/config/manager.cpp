#include "config/manager.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "config/file_thread.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "sys/file.hpp"

namespace corvane::config {

namespace {

// The save's temporary file, beside the configuration file so that the rename stays on
// one file system; the star becomes random digits.
constexpr std::string_view kTempPattern = ".corvane-*.json";

std::string directoryOf(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;  // a temporary file that outlives a failed save is not reported
  std::filesystem::remove(path, ignored);
}

}  // namespace

Manager::Manager(std::string path, std::string raw, logging::Logger& logger, ConfigPtr cfg, Offers offers)
    : path_(std::move(path)),
      offers_(offers),
      cur_(std::move(cfg)),
      raw_(std::move(raw)),
      lastReload_{.succeeded = true, .unixMillis = logging::NowMillis()},
      log_(logger),
      files_(std::make_unique<FileThread>([this](std::exception_ptr failure) {
        log_.error("config file task failed", {{"err", DescribeException(failure)}});
      })) {}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(std::string path, logging::Logger& logger, Offers offers) {
  Result<std::string> raw = sys::ReadFile(path);
  if (!raw) return raw.error();
  Result<Config> cfg = config::Parse(*raw, offers);
  if (!cfg) return Error(path + ": " + cfg.error().text(), cfg.error());
  auto cur = std::make_shared<const Config>(std::move(cfg).value());
  return std::unique_ptr<Manager>(new Manager(std::move(path), std::move(raw).value(), logger, std::move(cur), offers));
}

Manager::ReloadRecord Manager::LastReload() const {
  const core::MutexLock lock(mu_);
  return lastReload_;
}

void Manager::recordReload(bool succeeded) {
  const std::int64_t now = clock_();
  const core::MutexLock lock(mu_);
  lastReload_ = {succeeded, now};
}

void Manager::OnChange(Subscriber fn) {
  const core::MutexLock lock(mu_);
  subs_.push_back(std::move(fn));
}

void Manager::apply(std::string raw, ConfigPtr cfg) {
  std::vector<Subscriber> subs;
  {
    const core::MutexLock lock(mu_);
    raw_ = std::move(raw);
    rejected_.reset();
    subs = subs_;
  }
  cur_.store(cfg, std::memory_order_release);
  for (const Subscriber& fn : subs) fn(cfg);
}

void Manager::reloadIfChanged() {
  files_->run([this] { (void)reloadNow(false); });
}

Manager::ReloadOutcome Manager::reloadNow(bool requested) {
  using Kind = ReloadOutcome::Kind;
  const auto rejected = [&](const Error& error) {
    log_.error("config reload rejected, keeping previous config", {{"err", error}});
    return ReloadOutcome{Kind::Rejected, error.text()};
  };
  // Missing, locked, unreadable or not a regular file (a FIFO would hold this thread):
  // tried again at the next poll, without a word unless the reload was asked for.
  Result<std::string> bytes = sys::ReadFile(path_);
  if (!bytes) {
    if (!requested) return ReloadOutcome{Kind::Rejected, bytes.error().text()};
    recordReload(false);
    return rejected(bytes.error());
  }
  bool unchanged = false;
  std::optional<Error> stillRejected;  // copied out: nothing is logged under the lock
  {
    const core::MutexLock lock(mu_);
    unchanged = *bytes == raw_;
    if (unchanged) stillRejected = rejected_;
  }
  if (unchanged) {
    if (stillRejected)
      return requested ? rejected(*stillRejected) : ReloadOutcome{Kind::Rejected, stillRejected->text()};
    if (requested) log_.info("config unchanged");
    return {};
  }

  Result<Config> parsed = Parse(*bytes);
  if (!parsed) {
    // Remembered, so that this content is reported once and not parsed again.
    {
      const core::MutexLock lock(mu_);
      raw_ = std::move(bytes).value();
      rejected_ = parsed.error();
    }
    recordReload(false);
    return rejected(parsed.error());
  }

  auto next = std::make_shared<const Config>(std::move(parsed).value());
  const ConfigPtr cur = Current();
  if (next->Bind != cur->Bind || next->AdminBind != cur->AdminBind) {
    log_.warn("bind address changes need a restart");
  }
  apply(std::move(bytes).value(), next);
  recordReload(true);
  log_.info("config reloaded", {{"servers", next->Servers.size()}});
  return {Kind::Reloaded, {}};
}

Status Manager::saveForTest(const Config& cfg) {
  Status saved;
  files_->run([&] { saved = saveNow(cfg); });
  return saved;
}

Status Manager::saveNow(const Config& cfg) {
  // Validated as the file will be read; what is written and put in force is the record
  // Parse gives back, so the file shows the defaults that are in force.
  Result<Config> parsed = Parse(json::WriteIndented(ToJSON(cfg)));
  if (!parsed) return parsed.error();
  std::string bytes = json::WriteIndented(ToJSON(*parsed)) + "\n";

  // A configuration file reached through a symbolic link keeps the link: the new file
  // replaces the link's target, so the temporary file goes beside the target.
  Result<std::string> target = sys::ReplacementTarget(path_);
  if (!target) return target.error();
  Result<sys::NewFile> tmp = sys::CreateTempFile(directoryOf(*target), kTempPattern);
  if (!tmp) return tmp.error();
  const Status wrote = tmp->write(bytes);
  const Status closed = tmp->close();
  if (!wrote || !closed) {
    removeQuietly(tmp->path());
    if (wrote) return closed;
    if (closed) return wrote;
    return Error(wrote.error().text() + "\n" + closed.error().text(), wrote.error());
  }
  if (Status renamed = sys::RenameOver(tmp->path(), *target); !renamed) {
    removeQuietly(tmp->path());
    return renamed;
  }

  // apply stores the bytes as the last taken into account, so the watcher sees no change.
  apply(std::move(bytes), std::make_shared<const Config>(std::move(parsed).value()));
  recordReload(true);
  return {};
}

}  // namespace corvane::config
