#pragma once
// The objects that main creates once, owns for the life of the process and hands to the route
// groups, so that stopping can end their work in order: the background job executor, the token
// that cancels long-running work when the service stops, and the process's own scratch
// directory for uploads and extracted archives.
//
// Thread safety: the members are safe to use from any thread (see each type).
#include <filesystem>
#include <stop_token>

#include "backend/core/jobs.h"

namespace verquill::core {

struct Services {
  jobs::JobExecutor& jobs;
  // Requested when the service stops and the grace period for running work has run out; long
  // work checks it between its steps (core::throw_if_stopping).
  std::stop_token stopping;
  std::filesystem::path scratch_dir;
};

}  // namespace verquill::core
