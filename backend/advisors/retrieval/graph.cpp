/*
 * Runs a question through a fixed chain of steps that share one state. A StateGraph collects named
 * steps and the edges between them; compile() checks that they form a single path from the entry
 * step to END and copies the steps, in path order, into a CompiledGraph. Its invoke() then hands
 * the state to each step in turn and merges what the step returns before the next one starts.
 * Mistakes in the wiring throw std::logic_error while the graph is built, before a question is
 * run.
 */
#include "backend/advisors/retrieval/graph.h"

#include <set>
#include <stdexcept>

#include "backend/advisors/retrieval/nodes/answer.h"
#include "backend/advisors/retrieval/nodes/retrieve.h"
#include "backend/core/errors.h"

namespace verquill::advisors::retrieval {
// A field the step left unset keeps its value; one that is set replaces the old value whole, even
// when it is an empty list.
void merge_update(RagState& state, RagUpdate&& update) {
  if (update.question) state.question = std::move(*update.question);
  if (update.case_ids) state.case_ids = std::move(*update.case_ids);
  if (update.documents) state.documents = std::move(*update.documents);
  if (update.answer) state.answer = std::move(*update.answer);
  if (update.sources) state.sources = std::move(*update.sources);
}

RagState CompiledGraph::invoke(RagState state, const std::stop_token& stop) const {
  for (const auto& [name, step] : steps_) {
    // Checked only between steps: a stop requested during the last step does not discard its
    // result.
    core::throw_if_stopping(stop);
    merge_update(state, step(state));
  }
  return state;
}

std::vector<std::string> CompiledGraph::step_names() const {
  std::vector<std::string> names;
  for (const auto& step : steps_) names.push_back(step.first);
  return names;
}

StateGraph& StateGraph::add_node(const std::string& name, RagStep step) {
  if (name == END) throw std::logic_error("a step cannot be named " + name);
  if (!step) throw std::logic_error("step " + name + " has no function");
  if (!nodes_.emplace(name, std::move(step)).second) {
    throw std::logic_error("step " + name + " is declared twice");
  }
  return *this;
}

StateGraph& StateGraph::set_entry_point(const std::string& name) {
  entry_ = name;
  return *this;
}

StateGraph& StateGraph::add_edge(const std::string& from, const std::string& to) {
  // One edge out per step, so the path cannot branch. The names are checked in compile(), so edges
  // may be added before their steps.
  if (!edges_.emplace(from, to).second) {
    throw std::logic_error("step " + from + " already has an edge");
  }
  return *this;
}

CompiledGraph StateGraph::compile() const {
  for (const auto& [from, to] : edges_) {
    if (!nodes_.contains(from)) throw std::logic_error("edge from unknown step " + from);
    if (to != END && !nodes_.contains(to)) throw std::logic_error("edge to unknown step " + to);
  }
  if (!nodes_.contains(entry_)) throw std::logic_error("unknown entry step '" + entry_ + "'");
  CompiledGraph graph;
  std::set<std::string> seen;
  for (std::string at = entry_; at != END;) {
    // With edges a to b and b to a, the third pass meets a again and throws instead of looping for
    // ever.
    if (!seen.insert(at).second) throw std::logic_error("the steps loop back to " + at);
    auto edge = edges_.find(at);
    if (edge == edges_.end()) throw std::logic_error("step " + at + " has no edge out");
    graph.steps_.emplace_back(at, nodes_.at(at));
    at = edge->second;
  }
  // Every name in `seen` is a declared step, so equal sizes mean that none was left off the path.
  if (seen.size() != nodes_.size()) throw std::logic_error("some steps cannot be reached");
  return graph;
}

// The steps hold `cases` and `chat_models` by reference, so both must outlive the returned graph
// and its copies.
CompiledGraph build_rag_graph(const cases::CaseStore& cases,
                              const common::llm::ChatModels& chat_models, long long top_k) {
  StateGraph graph;
  graph.add_node("retrieve", [&cases, top_k](const RagState& state) {
    return retrieve_node(state, cases, top_k);
  });
  graph.add_node("answer",
                 [&chat_models](const RagState& state) { return answer_node(state, chat_models); });
  graph.set_entry_point("retrieve");
  graph.add_edge("retrieve", "answer");
  graph.add_edge("answer", END);
  return graph.compile();
}

RagState run_rag_advisor(const CompiledGraph& rag_graph, const std::string& question,
                         const std::vector<std::string>& case_ids, const std::stop_token& stop) {
  RagState initial;
  initial.question = question;
  initial.case_ids = case_ids;
  return rag_graph.invoke(std::move(initial), stop);
}

}  // namespace verquill::advisors::retrieval
