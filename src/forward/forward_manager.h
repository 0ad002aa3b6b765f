#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "forward/forward_service.h"
#include "model/forward_port.h"
#include "store/store.h"

namespace cvn::forward {

struct ForwardTunnel;

// Replies of StartForward other than "success" and the tunnel's own errors.
inline constexpr const char* kRecordNotFoundText = "this service no longer exists";
inline constexpr const char* kEndedWhileStartingText = "the forward ended while it was starting";

// One element of the list order.
struct ForwardOrderEntry {
  std::int64_t createdAt = 0;
  std::string id;
};

// Creates the service and loads every stored record. Never fails: records that cannot be
// listed give one diagnostic line and a service without records.
std::shared_ptr<ForwardService> NewForwardService(std::shared_ptr<cvn::Context> ctx,
                                                  store::Store& db, std::string dataDir);

// The one implementation of ForwardService.
//
// mu guards records, order and running and nothing else; it is held only around look-ups and
// changes of those maps, never across store access, cancel, logging or network work.
// addDeleteMu serialises AddForwardPort and DeleteForwardPort across their store access so
// that overlapping calls for one id keep the cache equal to the store; List, Start and Stop
// never take it.
class ForwardManager : public ForwardService, public std::enable_shared_from_this<ForwardManager> {
 public:
  ForwardManager(store::Store& db, std::unordered_map<std::string, model::ForwardPortPtr> records,
                 std::vector<ForwardOrderEntry> order, std::shared_ptr<cvn::Context> ctx,
                 std::string dataDir);

  std::string AddForwardPort(model::ForwardPort record) override;
  std::string DeleteForwardPort(const std::string& id) override;
  std::vector<model::ForwardPortResult> ListForwardPort() override;
  void Shutdown() override;
  std::string StartForward(const std::string& id) override;
  std::string StopForward(const std::string& id) override;

  // A tunnel that has torn down takes its own entry (only its own) out of the running set and
  // sends its stop notice. Runs on the tunnel's thread.
  void OnTunnelStopped(const std::shared_ptr<ForwardTunnel>& tunnel,
                       const model::ForwardPort& record);

 private:
  friend struct ForwardManagerTestPeer;

  void CancelTunnel(const std::shared_ptr<ForwardTunnel>& tunnel);

  store::Store& db;
  std::shared_mutex mu;
  std::unordered_map<std::string, model::ForwardPortPtr> records;
  std::vector<ForwardOrderEntry> order;
  std::unordered_map<std::string, std::shared_ptr<ForwardTunnel>> running;
  std::shared_ptr<cvn::Context> ctx;
  std::string dataDir;

  std::mutex addDeleteMu;
};

}  // namespace cvn::forward
