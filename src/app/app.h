#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/forward_service.h"
#include "kit/kit.h"
#include "model/forward_port.h"
#include "store/store.h"

namespace cvn::app {

using ServiceFactory = std::function<std::shared_ptr<forward::ForwardService>(
    std::shared_ptr<cvn::Context> ctx, store::Store& db, std::string dataDir)>;

// The application object: the five operations bound to the page, each passed unchanged to the
// service, and the kit's lifecycle callbacks. Bound calls that arrive before startup has
// created the service wait for it.
class App {
 public:
  // newService is the forward service's constructor, NewForwardService, unless a test says.
  App(std::unique_ptr<store::Store> db, std::string dataDir, ServiceFactory newService = {});

  std::string AddForwardPort(model::ForwardPort record);
  std::string DeleteForwardPort(const std::string& id);
  std::vector<model::ForwardPortResult> ListForwardPort();
  std::string StartForward(const std::string& id);
  std::string StopForward(const std::string& id);

  void startup(const kit::KitContext& ctx);
  void domReady(const kit::KitContext& ctx);
  bool beforeClose(const kit::KitContext& ctx);
  void shutdown(const kit::KitContext& ctx);

  // The five operations as the kit binds them.
  std::vector<kit::Method> Bindings();

 private:
  std::shared_ptr<forward::ForwardService> Service();

  kit::KitContext ctx;
  std::shared_ptr<forward::ForwardService> service;  // written once, under mu
  std::unique_ptr<store::Store> db;                  // never closed while the process runs
  std::string dataDir;

  ServiceFactory newService;
  std::mutex mu;
  std::condition_variable serviceReady;
  bool shutDown = false;
};

}  // namespace cvn::app
