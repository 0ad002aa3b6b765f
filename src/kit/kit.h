#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "kit/bind.h"
#include "kit/embedded.h"

namespace cvn::kit {

class Page;

// What the lifecycle callbacks receive: the context tree the back end runs under (its emitter
// carries events to the page) and the way back to the window.
struct KitContext {
  std::shared_ptr<cvn::Context> context;
  std::shared_ptr<Page> page;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class GpuPolicy { kAlways, kNever };

struct Options {
  std::string title;
  int width = 1024;
  int height = 512;
  bool startHidden = true;
  Colour background;
  // The web view paints nothing of its own where the page paints nothing.
  bool transparentWebView = true;
  GpuPolicy gpuPolicy = GpuPolicy::kNever;
  EmbeddedFiles assets;   // served as app://localhost/
  std::string_view icon;  // PNG bytes; empty for none
  std::string buildType;  // "production" or "debug", for Environment()
  std::vector<Method> bound;

  // startup runs on a task of its own while the page loads, domReady on one of its own when the
  // page reports ready; beforeClose (true keeps the window open) on the GTK thread; shutdown on
  // the caller's thread after the loop has ended.
  std::function<void(const KitContext&)> onStartup;
  std::function<void(const KitContext&)> onDomReady;
  std::function<bool(const KitContext&)> onBeforeClose;
  std::function<void(const KitContext&)> onShutdown;
};

// Creates the window and runs the GTK loop on the calling thread until the program quits.
// Fails before any window exists when GTK cannot start (no display, say). Returns right after
// the shutdown callback: bound calls still running go on by themselves, so what they use must
// outlive them (the program ends once this returns).
Status Run(Options options);

// From any thread: show the window, hand an event with data items to the page's listeners.
void WindowShow(const KitContext& ctx);
void EventsEmit(const KitContext& ctx, const std::string& name, Json data = Json::array());

}  // namespace cvn::kit
