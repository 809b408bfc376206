#include "app/debug/debug_area.h"

#include "app/core/services.h"
#include "app/core/ui_thread.h"
#include "debug/manager.h"
#include "perf/gosafe.h"

namespace kolu::app {

DebugArea::DebugArea(Deps deps) : core_(deps.core) {}

DebugArea::~DebugArea() = default;

debug::Manager* DebugArea::ForWorkspace(const std::string& root) {
  if (root.empty()) return nullptr;
  std::shared_ptr<debug::Manager> old;
  debug::Manager* current = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!manager_ || root_ != root) {
      old = std::move(manager_);
      manager_ = debug::Manager::NewManager(root);
      root_ = root;
      debug::ManagerHooks hooks;
      hooks.OnInvalidate = [ui = &core_.ui] { ui->Invalidate(); };
      manager_->SetHooks(std::move(hooks));
    }
    current = manager_.get();
  }
  // Ending the old one may wait for its adapter's disconnect.
  if (old) perf::GoSafe(core_.tasks, "debug: stop manager", nullptr, [old = std::move(old)]() mutable { old.reset(); });
  return current;
}

}  // namespace kolu::app
