#pragma once
// The question pipeline: a small state-graph runner over RagState, the pipeline built from it
// ("retrieve" then "answer"), and the entry point that runs one question.
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "backend/advisors/retrieval/state.h"
#include "backend/common/llm.h"

namespace verquill::advisors::retrieval {

// The name of the end of a graph, as the target of an edge.
inline constexpr const char* END = "__end__";

using RagStep = std::function<RagUpdate(const RagState&)>;

// A runnable pipeline: its steps in the order the edges give. Holds no data of any run, so one
// instance may run on several threads at once.
class CompiledGraph {
 public:
  // Runs each step on the current state and merges what it returns; a step's failure ends the
  // run and reaches the caller unchanged. Before each step, core::ServiceStopping once `stop`
  // is requested.
  RagState invoke(RagState state, const std::stop_token& stop = {}) const;
  std::vector<std::string> step_names() const;

 private:
  friend class StateGraph;
  std::vector<std::pair<std::string, RagStep>> steps_;
};

// The declaration of a pipeline: named steps, an entry step and one edge out of every step.
class StateGraph {
 public:
  StateGraph& add_node(const std::string& name, RagStep step);
  StateGraph& set_entry_point(const std::string& name);
  StateGraph& add_edge(const std::string& from, const std::string& to);
  // Follows the edges from the entry step to END. Throws std::logic_error when the declaration
  // does not make one path through every step (unknown names, a missing edge, a loop).
  CompiledGraph compile() const;

 private:
  std::map<std::string, RagStep> nodes_;
  std::map<std::string, std::string> edges_;
  std::string entry_;
};

// "retrieve" (entry) -> "answer" -> END: TOP_K chunks from each case of `cases`, answered by a
// model of `chat_models`. main builds the process's one pipeline (rag_graph) with this; both
// must outlive it.
CompiledGraph build_rag_graph(const cases::CaseStore& cases,
                              const common::llm::ChatModels& chat_models, long long top_k);

// Runs `rag_graph` on {question, case_ids} in the calling thread and returns the final state.
// Raises whatever a step raised, and core::ServiceStopping between steps once `stop` is requested.
RagState run_rag_advisor(const CompiledGraph& rag_graph, const std::string& question,
                         const std::vector<std::string>& case_ids, const std::stop_token& stop);

}  // namespace verquill::advisors::retrieval
