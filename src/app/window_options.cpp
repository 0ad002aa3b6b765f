#include "app/window_options.h"

#include <span>

#include "kit/embedded.h"

namespace cvn::embedded {
std::span<const kit::EmbeddedFile> frontend_dist();
std::span<const kit::EmbeddedFile> app_icon();
}  // namespace cvn::embedded

namespace cvn::app {

kit::Options WindowOptions(App& app, const ProjectInfo& info) {
  kit::Options o;
  o.title = info.Name;
  o.width = 1024;
  o.height = 512;
  o.startHidden = true;
  o.background = {27, 38, 54, 255};
  o.transparentWebView = true;
  o.gpuPolicy = kit::GpuPolicy::kNever;
  o.assets = embedded::frontend_dist();
  o.icon = embedded::app_icon().front().data;
#ifdef NDEBUG
  o.buildType = "production";
#else
  o.buildType = "debug";
#endif
  o.bound = app.Bindings();
  o.onStartup = [&app](const kit::KitContext& ctx) { app.startup(ctx); };
  o.onDomReady = [&app](const kit::KitContext& ctx) { app.domReady(ctx); };
  o.onBeforeClose = [&app](const kit::KitContext& ctx) { return app.beforeClose(ctx); };
  o.onShutdown = [&app](const kit::KitContext& ctx) { app.shutdown(ctx); };
  return o;
}

}  // namespace cvn::app
