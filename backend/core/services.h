#pragma once
// The objects that main creates once, owns for the life of the process and hands to the route
// groups: the settings, the case store, the ingestion pipeline, the chat models, the question
// pipeline, the background job executor (with its registry), the token that cancels long-running
// work when the service stops, and the process's own scratch directory for uploads and extracted
// archives. Nothing of these is reached through a global.
//
// Thread safety: the members are safe to use from any thread (see each type).
#include <filesystem>
#include <stop_token>

#include "backend/cases/case_store.h"
#include "backend/common/llm.h"
#include "backend/core/jobs.h"
#include "backend/ingestion/pipeline.h"
#include "backend/settings.h"

namespace verquill::advisors::retrieval {
class CompiledGraph;
}

namespace verquill::core {

struct Services {
  const settings::Settings& settings;
  cases::CaseStore& cases;
  const ingestion::Pipeline& ingestion;
  const common::llm::ChatModels& chat_models;
  const advisors::retrieval::CompiledGraph& rag_graph;
  jobs::JobExecutor& jobs;
  // Requested when the service stops and the grace period for running work has run out; long
  // work checks it between its steps (core::throw_if_stopping).
  std::stop_token stopping;
  std::filesystem::path scratch_dir;
};

}  // namespace verquill::core
