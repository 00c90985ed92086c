#include "config/config.hpp"

#include <utility>

#include "base/file.hpp"

namespace corvane::config {

Manager::Manager(std::string path, std::string raw, base::Logger& logger, ConfigPtr cfg)
    : path_(std::move(path)), cur_(std::move(cfg)), raw_(std::move(raw)), log_(logger) {}

Result<std::unique_ptr<Manager>> Manager::New(std::string path, base::Logger& logger) {
  Result<std::string> raw = base::ReadFile(path);
  if (!raw) return raw.error();
  Result<Config> cfg = Parse(*raw);
  if (!cfg) return Error(path + ": " + cfg.error().text(), cfg.error());
  auto cur = std::make_shared<const Config>(std::move(cfg).value());
  return std::unique_ptr<Manager>(new Manager(std::move(path), std::move(raw).value(), logger, std::move(cur)));
}

void Manager::OnChange(Subscriber fn) {
  const std::lock_guard lock(mu_);
  subs_.push_back(std::move(fn));
}

void Manager::apply(ConfigPtr cfg, std::string raw) {
  std::vector<Subscriber> subs;
  {
    const std::lock_guard lock(mu_);
    raw_ = std::move(raw);
    subs = subs_;
  }
  cur_.store(cfg, std::memory_order_release);
  for (const Subscriber& fn : subs) fn(cfg);
}

}  // namespace corvane::config
