// The remote hosts sidebar drawn for one frame from its state: quick connect, saved hosts, the
// remote explorer, the host editor, the proxy traffic list at its foot and the dialogs; and the
// virtual machine section the workbench draws below it.
#pragma once

#include <string>
#include <string_view>

#include "ui/kit/ui.h"
#include "ui/remote/hosts_view.h"

namespace kolu::remote {
class VMManager;
}

namespace kolu::ui::remote {

inline constexpr std::string_view kKeyPanel = "remote-panel";

// The "remote.", "remote.traffic." and "vm." catalogues; once.
void RegisterTexts();

// One frame; nothing without a context or a view.
void RemoteHostsView(kit::Ui* ui, HostsView* view);

// The proxy traffic list; a missing state is a fresh one for the frame, a missing recorder an
// empty list.
void RenderProxyTrafficSidebar(kit::Ui* ui, ProxyTrafficSidebarState* state,
                               kolu::browser::ProxyTrafficRecorder* recorder);

struct VMViewState {
  std::string NewName;
  bool Dark = true;
  std::string Palette;
  std::string ErrorMsg;
};

// The machines with their start, stop and delete buttons and the create row; nothing without a
// context or a manager.
void RenderVMManagerSection(kit::Ui* ui, VMViewState* state, kolu::remote::VMManager* manager);

}  // namespace kolu::ui::remote
