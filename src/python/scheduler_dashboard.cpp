#include "python/scheduler_dashboard.hpp"
namespace velmor::scheduler_host {
velmor_base::rt::Task<std::unique_ptr<DashboardRun>> start_dashboard(DashboardInputs in) {
  (void)in;
  co_return nullptr;
}
}  // namespace velmor::scheduler_host
