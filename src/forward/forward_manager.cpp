#include "forward/forward_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "forward/forward_tunnel.h"
#include "forward/uuid.h"

namespace cvn::forward {

std::shared_ptr<ForwardService> NewForwardService(std::shared_ptr<cvn::Context> ctx,
                                                  store::Store& db, std::string dataDir) {
  std::unordered_map<std::string, model::ForwardPortPtr> records;
  std::vector<ForwardOrderEntry> order;
  auto stored = db.List();
  if (!stored) {
    Log("cannot load the stored services, starting without them: " + stored.error().message());
  } else {
    for (auto& record : stored.value()) {
      order.push_back({record.created_at, record.id});
      std::string id = record.id;
      records[std::move(id)] = std::make_shared<const model::ForwardPort>(std::move(record));
    }
  }
  return std::make_shared<ForwardManager>(db, std::move(records), std::move(order), std::move(ctx),
                                          std::move(dataDir));
}

ForwardManager::ForwardManager(store::Store& db_,
                               std::unordered_map<std::string, model::ForwardPortPtr> records_,
                               std::vector<ForwardOrderEntry> order_,
                               std::shared_ptr<cvn::Context> ctx_, std::string dataDir_)
    : db(db_),
      records(std::move(records_)),
      order(std::move(order_)),
      ctx(std::move(ctx_)),
      dataDir(std::move(dataDir_)) {}

namespace {

// A port outside 0..65535 would be stored and "start" but no connection could ever succeed.
std::string PortOutOfRange(const model::ForwardPort& record) {
  const std::pair<const char*, std::int64_t> ports[] = {
      {"port", record.port}, {"localPort", record.localPort}, {"directPort", record.directPort}};
  for (const auto& [field, value] : ports) {
    if (value < 0 || value > 65535) {
      return std::string(field) + " must be between 0 and 65535, got " + std::to_string(value);
    }
  }
  return {};
}

}  // namespace

std::string ForwardManager::AddForwardPort(model::ForwardPort record) {
  if (auto refused = PortOutOfRange(record); !refused.empty()) return refused;
  if (record.id.empty()) record.id = NewUuid();
  // Held across the existence test, the store access and the change in memory, so that an
  // overlapping add or delete of the same id cannot split the cache from the store.
  std::lock_guard serial(addDeleteMu);
  bool known;
  {
    std::shared_lock lock(mu);
    known = records.contains(record.id);
  }
  if (record.localPort == 0) record.localPort = record.directPort;
  Status stored;
  if (known) {
    stored = db.Replace(record);
  } else {
    record.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    stored = db.Save(record);
  }
  if (!stored) return stored.error().message();
  auto cached = std::make_shared<const model::ForwardPort>(std::move(record));
  {
    std::unique_lock lock(mu);
    if (!known) order.push_back({cached->created_at, cached->id});
    records[cached->id] = std::move(cached);
  }
  return kSuccess;
}

std::string ForwardManager::DeleteForwardPort(const std::string& id) {
  std::lock_guard serial(addDeleteMu);
  std::shared_ptr<ForwardTunnel> tunnel;
  {
    std::shared_lock lock(mu);
    if (auto it = running.find(id); it != running.end()) tunnel = it->second;
  }
  if (tunnel) CancelTunnel(tunnel);
  bool held = false;
  std::shared_ptr<ForwardTunnel> late;  // a start that added its entry since the look-up
  {
    std::unique_lock lock(mu);
    if (records.erase(id) > 0) {
      held = true;
      if (auto it = running.find(id); it != running.end()) {
        if (it->second != tunnel) late = it->second;
        running.erase(it);
      }
      auto it = std::find_if(order.begin(), order.end(),
                             [&](const ForwardOrderEntry& e) { return e.id == id; });
      if (it != order.end()) order.erase(it);
    }
  }
  // Its entry is gone with the record: nothing else would ever stop that tunnel.
  if (late) CancelTunnel(late);
  // The store's answer is not examined: the record is gone from memory either way, and a
  // value the store kept loads again at the next start.
  if (held) (void)db.Delete(id);
  return kSuccess;
}

std::vector<model::ForwardPortResult> ForwardManager::ListForwardPort() {
  std::vector<model::ForwardPortResult> out;
  std::shared_lock lock(mu);
  out.reserve(order.size());
  for (const auto& entry : order) {
    auto it = records.find(entry.id);
    if (it == records.end()) continue;
    out.push_back({it->second, running.contains(entry.id)});
  }
  return out;
}

void ForwardManager::Shutdown() {
  std::vector<std::shared_ptr<ForwardTunnel>> tunnels;
  {
    std::shared_lock lock(mu);
    tunnels.reserve(running.size());
    for (const auto& [id, tunnel] : running) tunnels.push_back(tunnel);
  }
  // Entries stay: each tunnel's own callback takes its entry out after its teardown.
  for (const auto& tunnel : tunnels) CancelTunnel(tunnel);
}

std::string ForwardManager::StartForward(const std::string& id) {
  model::ForwardPortPtr record;
  {
    std::shared_lock lock(mu);
    if (running.contains(id)) return kSuccess;
    if (auto it = records.find(id); it != records.end()) record = it->second;
  }
  if (!record) return kRecordNotFoundText;
  Log("starting a forward through the SSH proxy on port " + std::to_string(record->port));

  auto tunnel = std::make_shared<ForwardTunnel>();
  tunnel->record = record;
  tunnel->ctx = ctx->WithCancel();
  tunnel->cancel = [tunnelCtx = tunnel->ctx] { tunnelCtx->Cancel(); };
  tunnel->dataDir = dataDir;
  std::weak_ptr<ForwardManager> self = weak_from_this();
  auto status = tunnel->Run([self, tunnel](const model::ForwardPort& stopped) {
    if (auto manager = self.lock()) manager->OnTunnelStopped(tunnel, stopped);
  });
  if (!status) {
    CancelTunnel(tunnel);
    return status.error().message();
  }

  // The tunnel stands, but while Run returned its record may have been deleted, its context may
  // have ended (the tunnel then tears down on its own and may already have reported it), or an
  // overlapping start on another port may have won. Only a live tunnel of a live record gets
  // the entry; an ended tunnel found here has not reached, or has passed, its own callback,
  // which runs only after its context is done, so no entry can outlive it.
  enum { kAdded, kRecordGone, kEnded, kOtherRuns } outcome;
  {
    std::unique_lock lock(mu);
    if (!records.contains(id)) {
      outcome = kRecordGone;
    } else if (tunnel->ctx->Done()) {
      outcome = kEnded;
    } else if (running.contains(id)) {
      tunnel->superseded = true;
      outcome = kOtherRuns;
    } else {
      running[id] = tunnel;
      outcome = kAdded;
    }
  }
  if (outcome == kAdded) return kSuccess;
  CancelTunnel(tunnel);
  switch (outcome) {
    case kRecordGone:
      return kRecordNotFoundText;
    case kEnded:
      return kEndedWhileStartingText;
    default:
      return kSuccess;  // the record runs, through the other start's tunnel
  }
}

std::string ForwardManager::StopForward(const std::string& id) {
  {
    std::shared_lock lock(mu);
    if (!running.contains(id) || !records.contains(id)) return kSuccess;
  }
  std::shared_ptr<ForwardTunnel> tunnel;
  {
    std::unique_lock lock(mu);
    if (auto it = running.find(id); it != running.end()) {
      tunnel = std::move(it->second);
      running.erase(it);
    }
  }
  // Whoever takes the entry out cancels its tunnel; a lost race means someone else did.
  if (tunnel) CancelTunnel(tunnel);
  return kSuccess;
}

void ForwardManager::OnTunnelStopped(const std::shared_ptr<ForwardTunnel>& tunnel,
                                     const model::ForwardPort& record) {
  bool notify;
  {
    std::unique_lock lock(mu);
    if (auto it = running.find(record.id); it != running.end() && it->second == tunnel) {
      running.erase(it);
    }
    notify = !tunnel->superseded;
  }
  Log("forward " + record.id + " stopped");
  if (notify) EventsEmit(*ctx, "forwardStop:" + record.id);
}

void ForwardManager::CancelTunnel(const std::shared_ptr<ForwardTunnel>& tunnel) { tunnel->Close(); }

}  // namespace cvn::forward
