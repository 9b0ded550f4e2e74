#include "installer_state.h"

#include "digest_service.h"
#include "engine/download/server_choice.h"
#include "page_reporter.h"
#include "shell_run.h"
#include "single_instance_lock.h"
#include "web_view_host.h"

namespace zir {

static InstallerState* g_current = nullptr;

InstallerState::InstallerState() {
  if (!g_current) g_current = this;
}

InstallerState::~InstallerState() {
  if (g_current == this) g_current = nullptr;
}

InstallerState& State() { return *g_current; }

}  // namespace zir
