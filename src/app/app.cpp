#include "app/app.h"

#include "app/codecs.h"
#include "forward/forward_manager.h"

namespace cvn::app {

App::App(std::unique_ptr<store::Store> db_, std::string dataDir_, ServiceFactory newService_)
    : db(std::move(db_)), dataDir(std::move(dataDir_)), newService(std::move(newService_)) {
  if (!newService) newService = forward::NewForwardService;
}

std::shared_ptr<forward::ForwardService> App::Service() {
  std::unique_lock lock(mu);
  serviceReady.wait(lock, [&] { return service != nullptr; });
  return service;
}

std::string App::AddForwardPort(model::ForwardPort record) {
  return Service()->AddForwardPort(std::move(record));
}
std::string App::DeleteForwardPort(const std::string& id) {
  return Service()->DeleteForwardPort(id);
}
std::vector<model::ForwardPortResult> App::ListForwardPort() {
  return Service()->ListForwardPort();
}
std::string App::StartForward(const std::string& id) { return Service()->StartForward(id); }
std::string App::StopForward(const std::string& id) { return Service()->StopForward(id); }

void App::startup(const kit::KitContext& kitCtx) {
  {
    std::lock_guard lock(mu);
    ctx = kitCtx;
  }
  auto created = newService(kitCtx.context, *db, dataDir);
  bool late;
  {
    std::lock_guard lock(mu);
    service = created;
    late = shutDown;
  }
  serviceReady.notify_all();
  // Closed while the service was being made: it has no tunnel yet, and must never get one.
  if (late) created->Shutdown();
}

void App::domReady(const kit::KitContext& kitCtx) { kit::WindowShow(kitCtx); }

bool App::beforeClose(const kit::KitContext&) { return false; }

void App::shutdown(const kit::KitContext&) {
  std::shared_ptr<forward::ForwardService> current;
  {
    std::lock_guard lock(mu);
    shutDown = true;
    current = service;
  }
  if (current) current->Shutdown();
}

std::vector<kit::Method> App::Bindings() {
  using model::ForwardPort;
  using model::ForwardPortResult;
  return {
      kit::Bind("AddForwardPort", std::function<std::string(ForwardPort)>([this](ForwardPort r) {
                  return AddForwardPort(std::move(r));
                })),
      kit::Bind("DeleteForwardPort", std::function<std::string(std::string)>(
                                         [this](std::string id) { return DeleteForwardPort(id); })),
      kit::Bind("ListForwardPort", std::function<std::vector<ForwardPortResult>()>(
                                       [this] { return ListForwardPort(); })),
      kit::Bind("StartForward", std::function<std::string(std::string)>(
                                    [this](std::string id) { return StartForward(id); })),
      kit::Bind("StopForward", std::function<std::string(std::string)>(
                                   [this](std::string id) { return StopForward(id); })),
  };
}

}  // namespace cvn::app
